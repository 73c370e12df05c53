// The AI dock: provider tabs per project. Agent terminals and the chat come with the AI work.
import { state, on, view } from "./state.js";
import { $, el } from "./ui.js";

export function initAiPanel() {
  on("providers", () => renderAll());
  on("project", () => renderAll());
  renderAll();
}

export function toggleAiDock(force) {
  const dock = $("#ai-dock");
  const open = force === undefined ? dock.classList.contains("collapsed") : !!force;
  dock.classList.toggle("collapsed", !open);
  $("#gutter-ai").hidden = !open;
  $("#btn-toggle-ai").classList.toggle("active", open);
  window.dispatchEvent(new Event("resize"));
  if (open) renderAll();
}

function renderTabs() {
  const v = view();
  $("#ai-tabs").replaceChildren(...state.providers.map((p) => el("button", {
    class: ["ai-tab", v?.aiTab === p.id ? "active" : "", p.available ? "" : "missing"].filter(Boolean).join(" "),
    type: "button",
    title: p.detail || "",
    onclick: () => {
      if (v) v.aiTab = p.id;
      renderAll();
    },
  }, [el("span", { class: "dot" }), el("span", { text: p.name || p.id })])));
}

function renderBody() {
  $("#ai-actions").replaceChildren();
  const body = $("#ai-body");
  if (!view()) {
    body.replaceChildren(el("div", { class: "ai-empty" }, [
      el("h3", { text: "AI" }),
      el("p", { text: "Open a project to work with Claude, Codex, Grok or OpenRouter." }),
    ]));
    return;
  }
  body.replaceChildren();
}

export function renderAll() {
  renderTabs();
  renderBody();
}
