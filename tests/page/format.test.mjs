import { test } from 'node:test';
import assert from 'node:assert/strict';
import { suite } from './harness.mjs';

const rig = suite();

test('fmtPrice: two decimals from 1 up, four below, ties away from zero', async () => {
  const { page, close } = await rig.open();
  const cases = [
    [0.5, '0.5000'], [12.345, '12.35'], [12.344, '12.34'], [1, '1.00'], [0.99995, '1.0000'],
    [0.125, '0.1250'], [1.125, '1.13'], [2.5, '2.50'], [0, '0.0000'], [-0.5, '-0.5000'],
    [-3.14159, '-3.1416'], [-0.03125, '-0.0313'], [-1.00005, '-1.0001'], [1234.5, '1234.50'], [null, '--'],
  ];
  const got = await page.evaluate((cs) => cs.map(([p]) => fmtPrice(p)), cases);
  assert.deepEqual(got, cases.map((c) => c[1]));
  await close();
});

test('fmtVolume thresholds', async () => {
  const { page, close } = await rig.open();
  const cases = [
    [0, '0'], [999, '999'], [999.5, '1000'], [1000, '1K'], [1499, '1K'], [1500, '2K'], [999999, '1000K'],
    [1000000, '1.0M'], [1250000, '1.3M'], [2345678, '2.3M'], [15000000, '15.0M'],
  ];
  const got = await page.evaluate((cs) => cs.map(([v]) => fmtVolume(v)), cases);
  assert.deepEqual(got, cases.map((c) => c[1]));
  await close();
});
