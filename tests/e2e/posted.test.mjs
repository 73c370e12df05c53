// The bridge over plain posted messages, with replies coming back as scripts:
// the path a web view without replying message handlers takes. The automation
// build leaves the replying handler out when LUMRA_TEST_POSTED_MESSAGES is set.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch } from './driver.mjs';

let app;
before(async () => {
  app = await launch({ env: { LUMRA_TEST_POSTED_MESSAGES: '1' } });
});
after(async () => {
  await app?.close();
});

test('the page has only the posted-message handler', async () => {
  const handlers = await app.execute(`
    const h = window.webkit.messageHandlers;
    return { withReply: typeof h.lumra, posted: typeof h.lumraPost };`);
  assert.deepEqual(handlers, { withReply: 'undefined', posted: 'object' });
});

test('invoke answers with the JSON reply or the error text itself', async () => {
  const info = await app.invoke('app_info', {});
  assert.equal(info.ok.version, '0.1.0-build.35');
  assert.equal(info.ok.home, app.home);
  assert.deepEqual(await app.invoke('x', {}), { err: 'Command x not found' });
  assert.deepEqual(await app.invoke('shell:window.close', {}), { err: 'Command shell:window.close not allowed by ACL' });
  const bad = await app.invoke('ui_log', { level: 1 });
  assert.equal(typeof bad.err, 'string');
  assert.match(bad.err, /^invalid args `level` for command `ui_log`: /);
  // Many calls at once: each reply finds its own caller.
  const many = await app.executeAsync(`
    const done = arguments[0];
    const calls = [];
    for (let i = 0; i < 50; i++) {
      calls.push(i % 2 ? window.__LUMRA__.invoke('app_info', {}).then((v) => v.version)
                       : window.__LUMRA__.invoke('nope' + i, {}).catch((e) => e));
    }
    Promise.all(calls).then(done, (e) => done('error: ' + e));`);
  many.forEach((answer, i) => assert.equal(answer, i % 2 ? '0.1.0-build.35' : `Command nope${i} not found`));
});

test('events arrive in order, before the reply that follows them, from a native thread or the main thread', async () => {
  for (const producer of [{}, { main: true }]) {
    const result = await app.executeAsync(`
      const [producer, done] = arguments;
      const seen = [];
      window.__LUMRA__.listen('test:tick', (e) => seen.push(e.payload.seq))
        .then(async (unlisten) => {
          const reply = await window.__LUMRA__.invoke('lumra_test_emit', { event: 'test:tick', count: 500, size: 64, ...producer });
          const before = seen.length;
          await unlisten();
          await window.__LUMRA__.invoke('lumra_test_emit', { event: 'test:tick', count: 5, size: 1, ...producer });
          done({ reply, before, after: seen.length, ordered: seen.every((s, i) => s === i) });
        }, (err) => done({ err }));
    `, producer);
    assert.deepEqual(result.reply, { sent: 500 }, JSON.stringify(producer));
    assert.equal(result.before, 500, `the reply overtook some of its events: ${JSON.stringify(producer)}`);
    assert.equal(result.after, 500, 'events arrived after unlisten');
    assert.equal(result.ordered, true);
  }
});
