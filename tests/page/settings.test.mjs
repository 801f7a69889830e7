import { test } from 'node:test';
import assert from 'node:assert/strict';
import { suite, calls } from './harness.mjs';

const rig = suite();

const FIELDS = ['settings-remote', 'settings-apikey', 'settings-protocol', 'settings-quic-url',
  'settings-tunnel-quic-url', 'settings-tunnel-host'];

const values = (page) => page.evaluate((ids) => ids.map((id) => document.getElementById(id).value), FIELDS);
const tunnelShown = (page) => page.locator('#tunnel-fields').isVisible();
const isOpen = (page) => page.evaluate(() => !document.getElementById('settings-overlay').classList.contains('hidden'));

async function openDialog(page) {
  await page.click('#settings-btn');
  await page.locator('#settings-overlay:not(.hidden)').waitFor();
}

test('opening fills the fields, shows tunnel fields only for quic-tunnel, focuses the key', async () => {
  const settings = { remote: 'wss://r/ws', api_key: 'secret', protocol: 'quic-tunnel', quic_url: 'quic://q:4433',
    tunnel_quic_url: 'quic://t:4433', tunnel_ibkr_host: 'gw:4001' };
  const { page, close } = await rig.open({ settings });
  await openDialog(page);
  assert.deepEqual(await values(page), ['wss://r/ws', 'secret', 'quic-tunnel', 'quic://q:4433', 'quic://t:4433', 'gw:4001']);
  assert.equal(await tunnelShown(page), true);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'settings-apikey');
  assert.equal(await page.locator('#settings-apikey').getAttribute('type'), 'password');
  // Choosing a protocol shows or hides the tunnel group.
  await page.selectOption('#settings-protocol', 'ws');
  assert.equal(await tunnelShown(page), false);
  await page.selectOption('#settings-protocol', 'quic-tunnel');
  assert.equal(await tunnelShown(page), true);
  await close();
});

test('an empty protocol falls back to quic; a failed read still opens the dialog', async () => {
  let r = await rig.open({ settings: { protocol: '', api_key: '' } });
  await openDialog(r.page);
  assert.equal(await r.page.locator('#settings-protocol').inputValue(), 'quic');
  assert.equal(await tunnelShown(r.page), false);
  await r.close();
  r = await rig.open({ replies: { get_settings: { err: 'locked' } } });
  await openDialog(r.page);
  assert.equal(await r.page.evaluate(() => document.activeElement.id), 'settings-apikey');
  assert.ok(r.consoleErrors.some((m) => m.startsWith('get_settings failed:') && m.includes('locked')), r.consoleErrors.join('|'));
  await r.close();
});

test('the eye button shows and hides the key and is not reset by reopening', async () => {
  const { page, close } = await rig.open();
  await openDialog(page);
  await page.click('#apikey-toggle');
  assert.equal(await page.locator('#settings-apikey').getAttribute('type'), 'text');
  assert.equal(await page.locator('#apikey-toggle').getAttribute('title'), 'Hide key');
  await page.click('#settings-cancel');
  assert.equal(await isOpen(page), false);
  await openDialog(page);
  assert.equal(await page.locator('#settings-apikey').getAttribute('type'), 'text');
  await page.click('#apikey-toggle');
  assert.equal(await page.locator('#settings-apikey').getAttribute('type'), 'password');
  assert.equal(await page.locator('#apikey-toggle').getAttribute('title'), 'Show key');
  // A click inside the dialog keeps it; one on the backdrop closes it.
  await page.click('.modal-header');
  assert.equal(await isOpen(page), true);
  await page.mouse.click(5, 5);
  assert.equal(await isOpen(page), false);
  await close();
});

test('Save sends trimmed fields and the key as typed, then closes', async () => {
  const { page, close } = await rig.open({ replies: { save_settings: { pending: true } } });
  await openDialog(page);
  await page.fill('#settings-remote', '  wss://relay/ws ');
  await page.fill('#settings-apikey', '  key with blanks ');
  await page.selectOption('#settings-protocol', 'quic-tunnel');
  await page.fill('#settings-quic-url', ' quic://a:1 ');
  await page.fill('#settings-tunnel-quic-url', '\tquic://b:2');
  await page.fill('#settings-tunnel-host', 'gw:4001  ');
  await page.click('#settings-save');
  assert.equal(await page.locator('#settings-save').isDisabled(), true);
  assert.deepEqual(await calls(page, 'save_settings'), [{ name: 'save_settings', args: {
    remote: 'wss://relay/ws', apiKey: '  key with blanks ', protocol: 'quic-tunnel', quicUrl: 'quic://a:1',
    tunnelQuicUrl: 'quic://b:2', tunnelIbkrHost: 'gw:4001' } }]);
  await page.evaluate(() => window.__stand.settle('save_settings', { ok: null }));
  await page.waitForFunction(() => document.getElementById('settings-overlay').classList.contains('hidden'));
  assert.equal(await page.locator('#settings-save').isDisabled(), false);
  await close();
});

test('a failed Save shows the alert and leaves the dialog open', async () => {
  const { page, close } = await rig.open({ replies: { save_settings: { err: 'could not determine config directory' } } });
  await openDialog(page);
  const dialog = new Promise((resolve) => page.once('dialog', async (d) => {
    const msg = [d.type(), d.message()];
    await d.dismiss();
    resolve(msg);
  }));
  await page.click('#settings-save');
  assert.deepEqual(await dialog, ['alert', 'Failed to save settings: could not determine config directory']);
  await page.waitForFunction(() => !document.getElementById('settings-save').disabled);
  assert.equal(await isOpen(page), true);
  await close();
});
