'use strict';
// Runs in a real Node.js process: node --test addon/test/panelguard.test.js
const test = require('node:test');
const assert = require('node:assert/strict');

const shipped = require(process.env.PANELGUARD_MODULE);
const testBuild = require(process.env.PANELGUARD_TEST_MODULE);

const REQUIRED = { message: 'NATIVE_WINDOW_HANDLE_REQUIRED' };
const UNAVAILABLE = { message: 'PREVENT_ACTIVATION_UNAVAILABLE' };

test('the shipped module exports exactly preventActivation', () => {
  assert.deepEqual(Object.keys(shipped), ['preventActivation']);
  assert.equal(typeof shipped.preventActivation, 'function');
});

test('the module is written for Node-API version 8', () => {
  assert.equal(testBuild.apiVersion(), 8);
});

test('anything but an 8-byte buffer is refused', async (t) => {
  const cases = [
    ['no argument', []],
    ['a string', ['12345678']],
    ['a number', [42]],
    ['an array of 8 bytes', [[1, 2, 3, 4, 5, 6, 7, 8]]],
    ['a 4-byte buffer', [Buffer.alloc(4, 1)]],
    ['a 16-byte buffer', [Buffer.alloc(16, 1)]],
    ['undefined', [undefined]],
    ['null', [null]],
  ];
  for (const module of [shipped, testBuild]) {
    for (const [name, args] of cases) {
      await t.test(name, () => {
        assert.throws(() => module.preventActivation(...args), REQUIRED);
      });
    }
  }
});

// A window with a view in it, plus a bystander window that must never change.
function desktop() {
  const window = testBuild.createWindow();
  const view = testBuild.createView(window);
  const bystander = testBuild.createWindow();
  testBuild.createView(bystander);
  return { window, view, bystander };
}

function assertUntouched(...windows) {
  for (const window of windows) {
    assert.equal(testBuild.preventsActivation(window), false);
  }
}

test('an 8-byte handle of no view is unavailable and changes nothing', async (t) => {
  const { window, bystander } = desktop();
  const zero = Buffer.alloc(8);
  const madeUp = Buffer.from([0xef, 0xbe, 0xad, 0xde, 0xef, 0xbe, 0xad, 0xde]);
  const allOnes = Buffer.alloc(8, 0xff);
  for (const [name, handle] of [['zero', zero], ['made up', madeUp], ['all ones', allOnes]]) {
    await t.test(name, () => {
      assert.throws(() => shipped.preventActivation(handle), UNAVAILABLE);
      assert.throws(() => testBuild.preventActivation(handle), UNAVAILABLE);
      assertUntouched(window, bystander);
    });
  }
});

test('a stale, detached or windowless view is unavailable and changes nothing', async (t) => {
  await t.test('destroyed view', () => {
    const { window, view, bystander } = desktop();
    testBuild.destroyView(view);
    assert.throws(() => testBuild.preventActivation(view), UNAVAILABLE);
    assertUntouched(window, bystander);
    assert.equal(testBuild.activate(window), true);
  });
  await t.test('view taken out of its window', () => {
    const { window, view, bystander } = desktop();
    testBuild.detachView(view);
    assert.throws(() => testBuild.preventActivation(view), UNAVAILABLE);
    assertUntouched(window, bystander);
  });
  await t.test('view whose window was closed', () => {
    const { window, view, bystander } = desktop();
    testBuild.closeWindow(window);
    assert.throws(() => testBuild.preventActivation(view), UNAVAILABLE);
    assertUntouched(window, bystander);
  });
  await t.test('view never put in a window', () => {
    const { window, bystander } = desktop();
    assert.throws(() => testBuild.preventActivation(testBuild.createView()), UNAVAILABLE);
    assertUntouched(window, bystander);
  });
  await t.test('window without the activation switch', () => {
    const plain = testBuild.createWindow(false);
    const view = testBuild.createView(plain);
    assert.throws(() => testBuild.preventActivation(view), UNAVAILABLE);
    assert.equal(testBuild.activate(plain), true);
  });
  await t.test('a known view in the shipped module\'s own, empty desktop', () => {
    assert.throws(() => shipped.preventActivation(testBuild.createView(testBuild.createWindow())), UNAVAILABLE);
  });
});

test('a known view makes its window refuse activation', () => {
  const { window, view, bystander } = desktop();
  assert.equal(testBuild.activate(window), true);
  assert.equal(testBuild.preventActivation(view), true);
  assert.equal(testBuild.preventsActivation(window), true);
  assert.equal(testBuild.activate(window), false);
  // Only the view's own window changed.
  assertUntouched(bystander);
  assert.equal(testBuild.activate(bystander), true);
  // A second call gives the same answer and changes nothing more; extra arguments are ignored.
  assert.equal(testBuild.preventActivation(view, 'extra', 1), true);
  assert.equal(testBuild.preventsActivation(window), true);
});
