// Host objects that misbehave, for the add-ons' boundary tests (this one's, the speech-synthesis
// and the survey add-on's): values that change between two reads, reads that throw, Proxies that
// log every read, and prototypes whose setters would catch an add-on assigning through them.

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
