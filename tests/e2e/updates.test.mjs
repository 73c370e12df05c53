// Self-update in the real window: the outcome of a manual check is a native
// message box without a parent, answered by the user after the reply came.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launch, xWindow } from './driver.mjs';

const titled = (title) => {
  try {
    return xWindow(title);
  } catch {
    return null;
  }
};

test('a failed manual check shows "Update check failed", and Enter answers it', async () => {
  const folder = mkdtempSync(join(tmpdir(), 'lumra-e2e-update-'));
  const appimage = join(folder, 'Lumra.AppImage');
  writeFileSync(appimage, 'old release');
  const app = await launch({ env: { APPIMAGE: appimage, LUMRA_UPDATES_URL: '' } });
  try {
    assert.deepEqual(await app.invoke('check_for_updates', {}), { ok: null });
    const box = await app.waitFor(() => titled('Update check failed'), { message: 'the message box' });
    assert.ok(box.width < 1380, 'the box is its own small window');
    assert.match(app.stderr(), /\[updates\] bad update URL \/api\/updates\/lumra-ide\/\{\{target\}\}/);
    execFileSync('xdotool', ['windowactivate', '--sync', box.id, 'key', 'Return']);
    await app.waitFor(() => !titled('Update check failed'), { message: 'the box to close' });
  } finally {
    await app.close();
    rmSync(folder, { recursive: true, force: true });
  }
});
