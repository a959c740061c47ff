'use strict';
// Typed values as devhost exchanges them with the plug-in.
//
// A type is what the schema's type JSON says: "string", "number", "bool",
// "dynamic", ["list",T], ["set",T], ["map",T], ["object",{name:T}],
// ["tuple",[T...]]. A value is plain JavaScript: null, a string, a number, a
// boolean, an array (list, set, tuple), a plain object (map, object), or the
// UNKNOWN marker for a value known only after apply. Objects always carry
// every attribute of their type (null when absent).
//
// MessagePack: unknown is the extension D4 00 00 (fixext 1, type 0, data 0);
// any extension read back counts as unknown. Numbers that the plug-in sends
// as decimal text (values no double holds exactly) are read as the nearest
// double.
const {requirePackage} = require('./modules');

const msgpack = requirePackage('@msgpack/msgpack');

const UNKNOWN = Object.freeze({unknown: true, toString: () => '(known after apply)'});

function isUnknown(v) {
  return v === UNKNOWN || v instanceof msgpack.ExtData;
}

const extensionCodec = new msgpack.ExtensionCodec();
extensionCodec.register({
  type: 0,
  encode: (v) => (v === UNKNOWN ? Uint8Array.of(0) : null),
  decode: () => UNKNOWN,
});

function kindOf(type) {
  return Array.isArray(type) ? type[0] : type;
}

// The object type of a schema block: one attribute per schema attribute, in
// ascending byte order of name. Nested block types are outside what devhost
// drives and are refused.
function objectTypeOfBlock(block) {
  if (block && block.block_types && block.block_types.length > 0) {
    throw new Error('nested block types are not supported by devhost');
  }
  const attrs = {};
  const names = (block ? block.attributes : []).map((a) => a.name).sort(byteOrder);
  const byName = new Map((block ? block.attributes : []).map((a) => [a.name, a]));
  for (const name of names) attrs[name] = parseTypeJSON(byName.get(name).type);
  return ['object', attrs];
}

function byteOrder(a, b) {
  const x = Buffer.from(a);
  const y = Buffer.from(b);
  return Buffer.compare(x, y);
}

function parseTypeJSON(bytes) {
  const text = Buffer.isBuffer(bytes) || bytes instanceof Uint8Array ?
    Buffer.from(bytes).toString('utf8') : String(bytes);
  return JSON.parse(text);
}

function typeName(type) {
  const k = kindOf(type);
  if (!Array.isArray(type)) return k;
  if (k === 'list' || k === 'set' || k === 'map') return `${k}(${typeName(type[1])})`;
  if (k === 'tuple') return `tuple(${type[1].map(typeName).join(', ')})`;
  return 'object';
}

// Values shaped for the MessagePack encoder: unknown stays the marker (the
// extension codec writes it), objects get every attribute in byte order.
function toWire(value, type) {
  if (value === null || value === undefined) return null;
  if (isUnknown(value)) return UNKNOWN;
  switch (kindOf(type)) {
    case 'list':
    case 'set':
      return value.map((e) => toWire(e, type[1]));
    case 'tuple':
      return value.map((e, i) => toWire(e, type[1][i]));
    case 'map': {
      const out = {};
      for (const k of Object.keys(value).sort(byteOrder)) out[k] = toWire(value[k], type[1]);
      return out;
    }
    case 'object': {
      const out = {};
      for (const name of Object.keys(type[1]).sort(byteOrder)) {
        out[name] = toWire(value[name] === undefined ? null : value[name], type[1][name]);
      }
      return out;
    }
    case 'dynamic':
      throw new Error('dynamic values are not supported by devhost');
    default:
      return value;
  }
}

function encode(value, type) {
  return Buffer.from(msgpack.encode(toWire(value, type), {extensionCodec}));
}

// Reads MessagePack bytes as a value of `type`. Empty bytes read as null.
function decode(bytes, type) {
  if (!bytes || bytes.length === 0) return null;
  return fromWire(msgpack.decode(bytes, {extensionCodec}), type);
}

function fromWire(raw, type) {
  if (raw === null || raw === undefined) return null;
  if (isUnknown(raw)) return UNKNOWN;
  switch (kindOf(type)) {
    case 'number':
      if (typeof raw === 'bigint') return Number(raw);
      if (typeof raw === 'string' || raw instanceof Uint8Array) return Number(Buffer.from(raw).toString());
      return raw;
    case 'string':
      return raw instanceof Uint8Array ? Buffer.from(raw).toString('utf8') : raw;
    case 'list':
    case 'set':
      return raw.map((e) => fromWire(e, type[1]));
    case 'tuple':
      return raw.map((e, i) => fromWire(e, type[1][i]));
    case 'map': {
      const out = {};
      for (const k of Object.keys(raw).sort(byteOrder)) out[k] = fromWire(raw[k], type[1]);
      return out;
    }
    case 'object': {
      const out = {};
      for (const name of Object.keys(type[1]).sort(byteOrder)) {
        out[name] = fromWire(raw[name] === undefined ? null : raw[name], type[1][name]);
      }
      return out;
    }
    default:
      return raw;
  }
}

// Takes a JSON value from a configuration file as a value of `type`, the way
// a host converts what a user wrote: numbers and booleans become text for a
// string, decimal text becomes a number, "true"/"false" a bool, and an array
// of such values a set or list. Problems go to `problems` as
// {path, message}; the result is then best effort.
function fromConfigJSON(value, type, path, problems) {
  if (value === null || value === undefined) return null;
  const fail = (message) => {
    problems.push({path, message});
    return null;
  };
  switch (kindOf(type)) {
    case 'string':
      if (typeof value === 'string') return value;
      if (typeof value === 'number' || typeof value === 'boolean') return String(value);
      return fail('a string is required');
    case 'number':
      if (typeof value === 'number') return value;
      if (typeof value === 'string' && /^-?[0-9]+(\.[0-9]+)?([eE][-+]?[0-9]+)?$/.test(value.trim())) {
        return Number(value.trim());
      }
      return fail('a number is required');
    case 'bool':
      if (typeof value === 'boolean') return value;
      if (value === 'true' || value === 'false') return value === 'true';
      return fail('a bool is required');
    case 'list':
    case 'set': {
      if (!Array.isArray(value)) return fail(`a ${kindOf(type)} is required`);
      const out = value.map((e, i) => fromConfigJSON(e, type[1], `${path}[${i}]`, problems));
      return kindOf(type) === 'set' ? uniqueElements(out) : out;
    }
    case 'map': {
      if (typeof value !== 'object' || Array.isArray(value)) return fail('a map is required');
      const out = {};
      for (const k of Object.keys(value).sort(byteOrder)) {
        out[k] = fromConfigJSON(value[k], type[1], `${path}["${k}"]`, problems);
      }
      return out;
    }
    case 'object': {
      if (typeof value !== 'object' || Array.isArray(value)) return fail('an object is required');
      const out = {};
      for (const k of Object.keys(value)) {
        if (!(k in type[1])) problems.push({path, message: `unsupported attribute "${k}"`});
      }
      for (const name of Object.keys(type[1]).sort(byteOrder)) {
        const sub = path ? `${path}.${name}` : name;
        out[name] = fromConfigJSON(value[name], type[1][name], sub, problems);
      }
      return out;
    }
    default:
      return fail(`the type ${typeName(type)} is not supported by devhost`);
  }
}

function uniqueElements(values) {
  const seen = new Set();
  const out = [];
  for (const v of values) {
    const key = JSON.stringify(v);
    if (!seen.has(key)) {
      seen.add(key);
      out.push(v);
    }
  }
  return out;
}

// Equality of two values of `type`; sets compare without regard to order,
// and an unknown value equals nothing.
function equal(a, b, type) {
  if (isUnknown(a) || isUnknown(b)) return false;
  if (a === null || b === null) return a === b;
  switch (kindOf(type)) {
    case 'set': {
      if (a.length !== b.length) return false;
      const keys = new Set(a.map((e) => JSON.stringify(e)));
      return b.every((e) => keys.has(JSON.stringify(e)));
    }
    case 'list':
    case 'tuple':
      return a.length === b.length &&
        a.every((e, i) => equal(e, b[i], kindOf(type) === 'tuple' ? type[1][i] : type[1]));
    case 'map':
    case 'object': {
      const names = new Set([...Object.keys(a), ...Object.keys(b)]);
      for (const n of names) {
        const t = kindOf(type) === 'map' ? type[1] : type[1][n];
        if (!equal(a[n] === undefined ? null : a[n], b[n] === undefined ? null : b[n], t)) return false;
      }
      return true;
    }
    default:
      return a === b;
  }
}

// The text of a value for plan output: strings in double quotes, sets sorted.
function display(value, type) {
  if (value === null || value === undefined) return 'null';
  if (isUnknown(value)) return '(known after apply)';
  switch (kindOf(type)) {
    case 'string':
      return JSON.stringify(value);
    case 'set':
      return `[${value.map((e) => display(e, type[1])).sort().join(', ')}]`;
    case 'list':
      return `[${value.map((e) => display(e, type[1])).join(', ')}]`;
    case 'tuple':
      return `[${value.map((e, i) => display(e, type[1][i])).join(', ')}]`;
    case 'map':
    case 'object': {
      const parts = Object.keys(value).map((k) =>
        `${JSON.stringify(k)}: ${display(value[k], kindOf(type) === 'map' ? type[1] : type[1][k])}`);
      return `{${parts.join(', ')}}`;
    }
    default:
      return String(value);
  }
}

// A value as JSON for the state file: sets as sorted arrays, so that a state
// file changes only when a value does. Unknown values never reach a state.
function toStateJSON(value, type) {
  if (value === null || value === undefined || isUnknown(value)) return null;
  switch (kindOf(type)) {
    case 'set':
      return value.map((e) => toStateJSON(e, type[1])).sort((x, y) =>
        byteOrder(JSON.stringify(x), JSON.stringify(y)));
    case 'list':
      return value.map((e) => toStateJSON(e, type[1]));
    case 'tuple':
      return value.map((e, i) => toStateJSON(e, type[1][i]));
    case 'map':
    case 'object': {
      const out = {};
      for (const k of Object.keys(value).sort(byteOrder)) {
        out[k] = toStateJSON(value[k], kindOf(type) === 'map' ? type[1] : type[1][k]);
      }
      return out;
    }
    default:
      return value;
  }
}

module.exports = {
  UNKNOWN, isUnknown, kindOf, typeName, parseTypeJSON, objectTypeOfBlock, byteOrder,
  encode, decode, fromConfigJSON, equal, display, toStateJSON,
};
