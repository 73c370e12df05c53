// Run at document start in both the program and the empty page. Posts to the
// "bench" handler, in wall-clock milliseconds:
//   "origin T"       the navigation's start (performance.timeOrigin);
//   "first-frame T"  the start of the first animation frame after the one whose
//                    paint first held content (the "first-contentful-paint"
//                    entry): that frame went through the compositor, which is
//                    what lets the next one begin;
//   "mark NAME T"    each performance mark the page sets (the program's boot:*
//                    steps, the editor floor's floor:* ones).
(() => {
  const post = (text) => window.webkit.messageHandlers.bench.postMessage(text);
  post(`origin ${performance.timeOrigin}`);
  new PerformanceObserver((list) => {
    for (const m of list.getEntries()) post(`mark ${m.name} ${performance.timeOrigin + m.startTime}`);
  }).observe({ type: 'mark' });
  const tick = (t) => {
    if (performance.getEntriesByName('first-contentful-paint').length) post(`first-frame ${performance.timeOrigin + t}`);
    else requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
})();
