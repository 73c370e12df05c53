// The floors of the typing and start-up benchmarks, in the empty-page program
// (bench/bridge/empty_page.cpp): the editor library loaded as the program's page
// loads it, with the program's editor options and worker set-up, and nothing else.
// The query picks what the page holds:
//   ?editors          one code editor without a model and one diff editor, as the
//                     program's boot makes them; posts "editors T" (wall clock) to
//                     the "bench" handler once both exist;
//   ?text=NAME        one code editor on one model of /text/NAME (its language
//                     from the name), focused, cursor at the start;
//   ?textarea=NAME    a plain <textarea> holding that text instead, focused;
//   ?texts=A,B,...    one code editor and one model for each text, each shown in
//                     turn as the program's tabs show them (the memory
//                     benchmark's working day); posts "models N" when done;
//   &width=W&height=H the host's size in pixels (the program's editor host);
//   &off=OPTION       one of the program's options turned off (the typing
//                     benchmark's per-option cost): minimap, brackets, sticky,
//                     smooth-scrolling, cursor-blinking, workers.
const query = new URLSearchParams(location.search);
const off = query.get('off');
const post = (text) => window.webkit?.messageHandlers?.bench?.postMessage(text);

// The program's options, as the editor module sets them with default settings.
function editorOptions() {
  const options = {
    fontSize: 13,
    fontFamily: '"SF Mono", "JetBrains Mono", Menlo, Monaco, monospace',
    tabSize: 4,
    wordWrap: 'off',
    minimap: { enabled: true, renderCharacters: false },
    automaticLayout: false,
    scrollBeyondLastLine: false,
    smoothScrolling: true,
    cursorBlinking: 'smooth',
    renderWhitespace: 'selection',
    padding: { top: 8 },
    bracketPairColorization: { enabled: true },
    stickyScroll: { enabled: true },
    theme: 'vs-dark',
  };
  if (off === 'minimap') options.minimap = { enabled: false };
  if (off === 'brackets') options.bracketPairColorization = { enabled: false };
  if (off === 'sticky') options.stickyScroll = { enabled: false };
  if (off === 'smooth-scrolling') options.smoothScrolling = false;
  if (off === 'cursor-blinking') options.cursorBlinking = 'blink';
  return options;
}

// The program's worker factory: a classic worker per language service.
const WORKER_FILES = new Map([
  ['json', 'json'],
  ['css', 'css'], ['scss', 'css'], ['less', 'css'],
  ['html', 'html'], ['handlebars', 'html'], ['razor', 'html'],
  ['typescript', 'ts'], ['javascript', 'ts'],
]);

function loadMonaco() {
  return new Promise((resolve, reject) => {
    // Without workers the library runs its services on the page's own thread.
    const start = (label) => new Worker(`/vendor/monaco/workers/${WORKER_FILES.get(label) || 'editor'}.worker.js`, { name: label });
    globalThis.MonacoEnvironment = {
      getWorker: off === 'workers' ? () => { throw new Error('no workers'); } : (_id, label) => start(label),
    };
    globalThis.require.config({ paths: { vs: '/vendor/monaco/vs' } });
    globalThis.require(['vs/editor/editor.main'], () => resolve(globalThis.monaco), reject);
  });
}

function sizeHosts() {
  for (const host of document.querySelectorAll('.host, textarea')) {
    if (query.has('width')) host.style.width = `${query.get('width')}px`;
    if (query.has('height')) host.style.height = `${query.get('height')}px`;
  }
}

async function text(name) {
  return (await fetch(`/text/${encodeURIComponent(name)}`)).text();
}

async function editors() {
  performance.mark('floor:start');
  const monaco = await loadMonaco();
  performance.mark('floor:library');
  monaco.editor.create(document.getElementById('editor'), { ...editorOptions(), model: null });
  monaco.editor.createDiffEditor(document.getElementById('diff-editor'), {
    ...editorOptions(), readOnly: true, originalEditable: false, renderSideBySide: true,
    useInlineViewWhenSpaceIsLimited: false, ignoreTrimWhitespace: false,
  });
  performance.mark('floor:editors');
  post(`editors ${performance.timeOrigin + performance.now()}`);
}

async function codeEditor(name) {
  const [monaco, content] = await Promise.all([loadMonaco(), text(name)]);
  const model = monaco.editor.createModel(content, undefined, monaco.Uri.file(`/project/${name}`));
  const host = document.getElementById('editor');
  const editor = monaco.editor.create(host, { ...editorOptions(), model });
  editor.layout({ width: host.clientWidth, height: host.clientHeight });
  editor.focus();
  document.body.dataset.ready = 'editor';
}

const nextFrame = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));

async function models(names) {
  const [monaco, contents] = await Promise.all([loadMonaco(), Promise.all(names.map(text))]);
  const host = document.getElementById('editor');
  const editor = monaco.editor.create(host, { ...editorOptions(), model: null });
  for (const [i, name] of names.entries()) {
    editor.setModel(monaco.editor.createModel(contents[i], undefined, monaco.Uri.file(`/project/${name}`)));
    editor.layout({ width: host.clientWidth, height: host.clientHeight });
    await nextFrame();
  }
  document.body.dataset.ready = 'models';
  post(`models ${names.length}`);
}

async function textarea(name) {
  const area = document.createElement('textarea');
  area.className = 'host';
  area.id = 'plain';
  area.spellcheck = false;
  area.value = await text(name);
  document.getElementById('editor').replaceWith(area);
  sizeHosts();
  area.focus();
  area.setSelectionRange(0, 0);
  document.body.dataset.ready = 'textarea';
}

sizeHosts();
const run = query.has('editors') ? editors()
  : query.has('textarea') ? textarea(query.get('textarea'))
    : query.has('texts') ? models(query.get('texts').split(','))
    : codeEditor(query.get('text'));
run.catch((error) => { document.body.dataset.ready = `failed: ${error}`; post(`failed ${error}`); });
