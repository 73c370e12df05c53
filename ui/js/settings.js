// The settings dialog. Its pages are filled in by the settings work; for now it opens empty.
import { showModal } from "./ui.js";

const PAGES = ["general", "providers", "commit", "about"];
let open = null;

export function openSettings(page = "general") {
  if (open) open.close(null);
  const handle = showModal({
    title: "Settings",
    className: "settings-modal",
    wide: true,
    body: (body) => { body.dataset.page = PAGES.includes(page) ? page : "general"; },
    onClose: () => { if (open === handle) open = null; },
  });
  open = handle;
}
