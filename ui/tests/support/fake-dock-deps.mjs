// What the AI dock uses of the terminal widget, the settings dialog and the editor, recorded.
export const terms = [];
export const calls = [];
export const editor = { file: null, content: "", selection: "" };

// A terminal that starts at once with the next id; a test ends it with `exit(code)`.
let nextId = 1;
export class Term {
  constructor({ cwd, program = null, args = [], host, onExit, onTitle = null }) {
    Object.assign(this, { cwd, program, args, host, onExit, onTitle, id: null, exited: false, disposed: false, killed: false });
    this.el = document.createElement("div");
    this.el.className = "term-host";
    host.append(this.el);
    terms.push(this);
  }

  async start() {
    this.id = nextId++;
    return this;
  }

  exit(code) {
    this.exited = true;
    this.onExit?.(code);
  }

  focus() {}

  async kill() {
    this.killed = true;
  }

  dispose() {
    this.disposed = true;
    this.el.remove();
  }
}

export function openSettings(page) {
  calls.push(["openSettings", page]);
}

export const getActiveFile = () => editor.file;
export const getActiveContent = () => editor.content;
export const getSelectionText = () => editor.selection;
export function insertAtCursor(text) {
  calls.push(["insertAtCursor", text]);
}
