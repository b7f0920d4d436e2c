// Host objects as a hostile but plausible host makes them, for the add-ons' tests of their
// converters: a getter whose answer changes between reads, a getter that throws, a Proxy that
// counts what is asked of it. An add-on reads each property of a host's object once and works
// on what it read, so each such object behaves as one plain object holding what was read first.

const isTyped = (value) => ArrayBuffer.isView(value);
const isContainer = (value) =>
  value !== null && typeof value === 'object' && !isTyped(value) &&
  (Array.isArray(value) || Object.getPrototypeOf(value) === Object.prototype);

// The path of every property of `value` (an array of keys), those of nested plain objects and
// arrays included, parents before their children. Typed arrays, Buffers and functions are
// leaves.
export function propertyPaths(value, prefix = []) {
  if (!isContainer(value)) return [];
  return Object.keys(value).flatMap((key) => {
    const path = [...prefix, Array.isArray(value) ? Number(key) : key];
    return [path, ...propertyPaths(value[key], path)];
  });
}

export const pathName = (path) => path.join('.');

export function valueAt(value, path) {
  return path.reduce((v, key) => v[key], value);
}

// A copy of `value` in which the property at `path` is `define(holder, key)`'s doing; the
// objects and arrays along the path are copied (an array stays an array), the rest is shared.
function replaceAt(value, path, define) {
  const copy = Array.isArray(value) ? [...value] : { ...value };
  const [key, ...rest] = path;
  if (rest.length === 0) {
    delete copy[key];
    define(copy, key);
  } else {
    copy[key] = replaceAt(value[key], rest, define);
  }
  return copy;
}

// A copy of `value` whose property at `path` is an enumerable getter answering `answers[0]`, then
// `answers[1]`, and so on, the last one from then on. Answers { value, reads() }.
export function withGetter(value, path, answers) {
  let reads = 0;
  const copy = replaceAt(value, path, (holder, key) => Object.defineProperty(holder, key, {
    enumerable: true,
    configurable: true,
    get() { return answers[Math.min(reads++, answers.length - 1)]; },
  }));
  return { value: copy, reads: () => reads };
}

// A copy of `value` whose property at `path` is a getter that throws `error`.
export function withThrowingGetter(value, path, error) {
  return replaceAt(value, path, (holder, key) => Object.defineProperty(holder, key, {
    enumerable: true,
    configurable: true,
    get() { throw error; },
  }));
}

// `value` with each plain object in it (itself included) behind a Proxy that counts, per path,
// the `get` and `has` asked of it. Arrays stay arrays (a Proxy of one is no array to Node-API).
// Answers { value, counts } with counts a Map from path name to { get, has }.
export function counted(value) {
  const counts = new Map();
  const count = (path, kind) => {
    const name = pathName(path);
    const entry = counts.get(name) ?? { get: 0, has: 0 };
    entry[kind]++;
    counts.set(name, entry);
  };
  const wrap = (v, path) => {
    if (!isContainer(v)) return v;
    if (Array.isArray(v)) return v.map((element, i) => wrap(element, [...path, i]));
    const target = Object.fromEntries(Object.entries(v).map(([k, e]) => [k, wrap(e, [...path, k])]));
    return new Proxy(target, {
      get(t, key, receiver) {
        if (typeof key === 'string') count([...path, key], 'get');
        return Reflect.get(t, key, receiver);
      },
      has(t, key) {
        if (typeof key === 'string') count([...path, key], 'has');
        return Reflect.has(t, key);
      },
    });
  };
  return { value: wrap(value, []), counts };
}

// A value of another kind than `value`: what a getter answers on a later read, which a
// converter that reads again would check or use in place of the first answer.
export function otherKind(value) {
  if (value instanceof Float32Array) return new Uint8Array(64);
  if (isTyped(value)) return new Float32Array(2);
  if (Array.isArray(value)) return 'not an array';
  switch (typeof value) {
    case 'number': return 'not a number';
    case 'string': return 7;
    case 'boolean': return 'not a boolean';
    case 'undefined': return 7;
    default: return value === null ? 7 : null;
  }
}

// What a call did, in a form two calls can be compared by: what it returned (a promise's
// settled value; `observe` picks what is stable of it) or the class and message of what it
// threw (or rejected with).
export async function outcome(call, observe = (value) => value) {
  try {
    const value = await call();
    return { returned: await observe(value) };
  } catch (error) {
    return { threw: error?.constructor?.name ?? typeof error, message: String(error?.message ?? error) };
  }
}

// What `call` threw, or its promise rejected with.
export async function thrownBy(call) {
  try {
    await call();
  } catch (error) {
    return error;
  }
  return undefined;
}

// The table every add-on's readers of host objects are held to. Each row is [name, args, call]:
// `call(...args)` reads every key of `args` (nested objects and array elements included) and
// answers, or settles with, what two runs can be compared by; with the plain `args` it does not
// throw. For each row:
// - behind Proxies, each key is asked for at most once (`get`, and `has` for a presence test),
//   and the call answers as with plain objects;
// - for each property, a getter whose answer changes after the first read (to one of another
//   kind, at once or after a second read) is read at most once, and the call answers as it does
//   for a plain property holding the first answer;
// - a getter that throws makes the call throw what `accepts(name, error, thrown)` accepts (by
//   default, that very error).
// Answers the number of changing getters checked.
export async function checkEachKeyReadOnce(assert, rows,
                                           { accepts = (name, error, thrown) => thrown === error } = {}) {
  let checked = 0;
  for (const [name, args, call] of rows) {
    const baseline = await outcome(() => call(...args));
    assert.ok(!('threw' in baseline), `${name}: the plain arguments throw ${baseline.message}`);
    const proxied = counted(args);
    assert.deepEqual(await outcome(() => call(...proxied.value)), baseline, `${name}: through Proxies`);
    for (const [key, { get, has }] of proxied.counts) {
      assert.ok(get <= 1 && has <= 1, `${name}: ${key} asked ${get} get and ${has} has`);
    }
    // Paths of length one are the arguments themselves, which no getter holds.
    for (const path of propertyPaths(args).filter((p) => p.length > 1)) {
      const row = `${name}: ${pathName(path)}`;
      const value = valueAt(args, path);
      const other = otherKind(value);
      const otherBaseline = await outcome(() => call(...withGetter(args, path, [other]).value));
      // [answers in turn, the call they must behave as]: the first answer decides.
      for (const [answers, expected] of [[[value, other], baseline], [[value, value, other], baseline],
                                         [[other, value], otherBaseline]]) {
        const changing = withGetter(args, path, answers);
        assert.deepEqual(await outcome(() => call(...changing.value)), expected,
                         `${row} answering ${answers.length}`);
        assert.ok(changing.reads() <= 1, `${row}: read ${changing.reads()} times`);
        checked++;
      }
      const error = new RangeError(`getter of ${row}`);
      const thrown = await thrownBy(() => call(...withThrowingGetter(args, path, error)));
      assert.ok(accepts(name, error, thrown), `${row}: threw ${thrown}`);
    }
  }
  return checked;
}

// Single misbehaving properties and prototypes, for tables written by hand.

// Defines `key` on `object` as a getter answering `answers[0]` on the first read, `answers[1]`
// on the second and so on (the last one from then on), and counting its reads in `reads[key]`.
export function changing(object, key, answers, reads) {
  let n = 0;
  reads[key] = 0;
  Object.defineProperty(object, key, {
    enumerable: true,
    get() {
      reads[key] += 1;
      return answers[Math.min(n++, answers.length - 1)];
    },
  });
  return object;
}

// Defines `key` on `object` as a getter that throws `error`.
export function throwing(object, key, error) {
  Object.defineProperty(object, key, { enumerable: true, get() { throw error; } });
  return object;
}

// A Proxy of `target` that logs each read into `log`, as 'get key', 'has key', 'keys' or
// 'describe key'.
export function traced(target, log) {
  return new Proxy(target, {
    get(t, key, receiver) { log.push(`get ${String(key)}`); return Reflect.get(t, key, receiver); },
    has(t, key) { log.push(`has ${String(key)}`); return Reflect.has(t, key); },
    ownKeys(t) { log.push('keys'); return Reflect.ownKeys(t); },
    getOwnPropertyDescriptor(t, key) { log.push(`describe ${String(key)}`); return Reflect.getOwnPropertyDescriptor(t, key); },
  });
}

// The first lines of a child node (CommonJS) whose prototypes catch assignments: a setter on
// Object.prototype for each of `keys`, and on Array.prototype for the indices below `indices`.
// It defines `prototypes` in the child:
// - `prototypes.armed`: while true, each key's setter throws (and logs the key in
//   `prototypes.hits`); otherwise it stores the value as the receiver's own property, as the
//   assignment would without it.
// - Index setters never throw, since Node's own code fills arrays through them: each stores the
//   element and remembers the array.
// - `prototypes.check(value)`: the paths in `value` (objects, arrays, and the `code` of errors)
//   whose properties are not all own, writable, enumerable and configurable data properties, or
//   that were assigned through a setter.
// - `prototypes.write(value)`: writes value as one JSON line, without console.log (which fills
//   arrays of its own).
export function prototypesPrelude(keys, indices = 8) {
  return `
const prototypes = (() => {
  const state = { armed: false, hits: [] };
  const assigned = new WeakSet();
  const own = (object, key, value) => Object.defineProperty(object, key, { value, writable: true, enumerable: true, configurable: true });
  for (const key of ${JSON.stringify(keys)}) {
    Object.defineProperty(Object.prototype, key, { configurable: true, set(value) {
      if (state.armed) { state.hits.push(key); throw new Error('setter of ' + key); }
      assigned.add(this);
      own(this, key, value);
    } });
  }
  for (let i = 0; i < ${indices}; i++) {
    Object.defineProperty(Array.prototype, i, { configurable: true, set(value) { assigned.add(this); own(this, i, value); } });
  }
  const plain = (d) => d && 'value' in d && d.writable && d.enumerable && d.configurable;
  state.check = (value, path = '$', problems = []) => {
    if (value === null || typeof value !== 'object' || ArrayBuffer.isView(value)) return problems;
    if (assigned.has(value)) problems.push(path + ' assigned through a setter');
    if (value instanceof Error) {
      if (!plain(Object.getOwnPropertyDescriptor(value, 'code'))) problems.push(path + '.code');
      return problems;
    }
    for (const key of Reflect.ownKeys(value)) {
      if (Array.isArray(value) && key === 'length') continue;
      if (!plain(Object.getOwnPropertyDescriptor(value, key))) problems.push(path + '.' + String(key));
      state.check(value[key], path + '.' + String(key), problems);
    }
    return problems;
  };
  state.write = (value) => process.stdout.write(JSON.stringify(value) + '\\n');
  return state;
})();
`;
}
