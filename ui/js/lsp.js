// Language-server client: for now it only learns which servers are installed.
import { api } from "./api.js";
import { state } from "./state.js";

let servers = [];

export async function initLanguageServers() {
  if (!state.monaco) throw new Error("the editor has not started");
  try {
    servers = await api.lspServers();
  } catch {
    servers = [];
  }
  return servers;
}

// The settings dialog's list: one program can serve several languages.
export function installedServers() {
  return [...new Set(servers.map((server) => server.program))];
}
