// Values as the host sends them to the provider service: MessagePack
// objects with every attribute of a schema, the unknown marker, and short
// forms of diagnostics for comparisons.
'use strict';

const { encode, decode, ExtData } = require('@msgpack/msgpack');

// The unknown value: a fixext 1 of extension type 0 with the data byte 0.
const UNKNOWN = new ExtData(0, new Uint8Array([0]));

// The attribute names of a Schema message, as exported.
function attributeNames(schema) {
  return schema.block.attributes.map((a) => a.name);
}

// An object with one entry per name, `values` where given, else null.
function objectOf(names, values = {}) {
  const out = {};
  for (const n of names) out[n] = Object.prototype.hasOwnProperty.call(values, n) ? values[n] : null;
  for (const n of Object.keys(values)) {
    if (!names.includes(n)) throw new Error(`no attribute ${n}`);
  }
  return out;
}

// A DynamicValue holding `value` as MessagePack.
function dynamic(value) {
  return { msgpack: Buffer.from(encode(value)), json: Buffer.alloc(0) };
}

// The value of a DynamicValue, or undefined when the field is not set.
function valueOf(dv) {
  if (!dv || !dv.msgpack || dv.msgpack.length === 0) return undefined;
  return decode(dv.msgpack);
}

// "E summary", "W summary", with " / detail" and " @a.b[1]['k']" as the
// diagnostic has them.
function short(d) {
  let s = (d.severity === 'ERROR' ? 'E ' : d.severity === 'WARNING' ? 'W ' : '? ') + d.summary;
  if (d.detail) s += ' / ' + d.detail;
  if (d.attribute) {
    s += ' @';
    d.attribute.steps.forEach((step, i) => {
      if (step.selector === 'attribute_name') s += (i ? '.' : '') + step.attribute_name;
      else if (step.selector === 'element_key_string') s += `['${step.element_key_string}']`;
      else s += `[${step.element_key_int}]`;
    });
  }
  return s;
}

function shortAll(diags) {
  return (diags || []).map(short);
}

module.exports = { UNKNOWN, attributeNames, objectOf, dynamic, valueOf, short, shortAll, encode, decode };
