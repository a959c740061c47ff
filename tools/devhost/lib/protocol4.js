'use strict';
// devhost over protocol 4 (docs/protocol-4.md): the same calls as over
// protocol 5 (request and response fields as in gnplugin5.proto, values as
// MessagePack), each carried out by the "Plugin" call of the same meaning on
// a dispensed provider, with the values turned into the records of protocol 4
// and back. The connection code is the test suite's
// (tests/host/lib/netrpc-client.js).
//
// What protocol 4 has no counterpart for: UpgradeResourceState answers with
// nothing (devhost then reads the stored state as it is), and
// PrepareProviderConfig validates without returning a prepared
// configuration.
const path = require('node:path');

const {HOST_DIR} = require('./modules');
const values = require('./values');

const {UNKNOWN_MARKER, setElementKey} = require(path.join(HOST_DIR, 'lib', 'netrpc-client'));

// --- Values and records ---

// A configuration as JSON: unknown values become the marker text.
function configJSON(value) {
  if (value === null || value === undefined) return null;
  if (values.isUnknown(value)) return UNKNOWN_MARKER;
  if (Array.isArray(value)) return value.map(configJSON);
  if (typeof value === 'object') {
    return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, configJSON(v)]));
  }
  return value;
}

function leafText(v) {
  return typeof v === 'string' ? v : String(v);
}

// Adds the flat entries of `value` (of `type`) under `key` to `out`.
function flattenInto(out, key, value, type) {
  if (value === null || value === undefined) return;
  const kind = values.kindOf(type);
  if (values.isUnknown(value)) {
    if (kind === 'list' || kind === 'set' || kind === 'tuple') out[`${key}.#`] = UNKNOWN_MARKER;
    else if (kind === 'map') out[`${key}.%`] = UNKNOWN_MARKER;
    else out[key] = UNKNOWN_MARKER;
    return;
  }
  switch (kind) {
    case 'list':
    case 'tuple':
      out[`${key}.#`] = String(value.length);
      value.forEach((e, i) => flattenInto(out, `${key}.${i}`, e, kind === 'tuple' ? type[1][i] : type[1]));
      return;
    case 'set':
      out[`${key}.#`] = String(value.length);
      value.forEach((e, i) => {
        const token = values.isUnknown(e) ? `~${i}` : setElementKey(leafText(e));
        flattenInto(out, `${key}.${token}`, e, type[1]);
      });
      return;
    case 'map':
      out[`${key}.%`] = String(Object.keys(value).length);
      for (const [k, e] of Object.entries(value)) flattenInto(out, `${key}.${k}`, e, type[1]);
      return;
    case 'object':
      for (const [name, t] of Object.entries(type[1])) flattenInto(out, `${key}.${name}`, value[name], t);
      return;
    default:
      out[key] = leafText(value);
  }
}

// The value of `type` under `key` in the flat entries.
function readFlat(flat, key, type) {
  const kind = values.kindOf(type);
  const own = flat[key];
  if (own === UNKNOWN_MARKER) return values.UNKNOWN;
  const below = (prefix) => Object.keys(flat).filter((k) => k.startsWith(prefix));
  switch (kind) {
    case 'list':
    case 'set':
    case 'tuple':
    case 'map': {
      const count = flat[`${key}.${kind === 'map' ? '%' : '#'}`];
      if (count === undefined) return null;
      if (count === UNKNOWN_MARKER) return values.UNKNOWN;
      if (kind === 'list' || kind === 'tuple') {
        return Array.from({length: Number(count)}, (_, i) =>
          readFlat(flat, `${key}.${i}`, kind === 'tuple' ? type[1][i] : type[1]));
      }
      const tokens = new Set(below(`${key}.`).map((k) => {
        const rest = k.slice(key.length + 1);
        return values.kindOf(type[1]) === 'object' ? rest.split('.')[0] : rest;
      }).filter((t) => t !== '#' && t !== '%'));
      if (kind === 'set') return [...tokens].map((t) => readFlat(flat, `${key}.${t}`, type[1]));
      return Object.fromEntries([...tokens].map((t) => [t, readFlat(flat, `${key}.${t}`, type[1])]));
    }
    case 'object': {
      if (below(`${key}.`).length === 0) return null;
      return Object.fromEntries(Object.entries(type[1]).map(([n, t]) => [n, readFlat(flat, `${key}.${n}`, t)]));
    }
    case 'number':
      return own === undefined ? null : Number(own);
    case 'bool':
      return own === undefined ? null : own === 'true';
    default:
      return own === undefined ? null : own;
  }
}

// An object value of `type` (null for none) as a state record, and back.
function stateRecord(value, type) {
  if (value === null) return null;
  const attributes = {};
  for (const [name, t] of Object.entries(type[1])) flattenInto(attributes, name, value[name], t);
  return {id: typeof value.id === 'string' ? value.id : '', attributes};
}

function stateValue(record, type) {
  if (record === null || record === undefined) return null;
  return Object.fromEntries(Object.entries(type[1]).map(([n, t]) => [n, readFlat(record.attributes, n, t)]));
}

// The planned value that `diff` makes of `prior`.
function plannedValue(prior, diff, type) {
  if (diff.destroy) return null;
  const flat = prior ? stateRecord(prior, type).attributes : {};
  for (const [key, change] of Object.entries(diff.attributes || {})) {
    if (change.removed) delete flat[key];
    else flat[key] = change.computed ? UNKNOWN_MARKER : change.new;
  }
  return stateValue({attributes: flat}, type);
}

// --- Diagnostics ---

function errorDiagnostic(record) {
  const d = {severity: 'ERROR', summary: record.message, detail: ''};
  if (record.path) {
    d.attribute = {steps: record.path.map((s) => (typeof s === 'number' ? {element_key_int: s, selector: 'element_key_int'} :
      {attribute_name: s, selector: 'attribute_name'}))};
  }
  return d;
}

function callDiagnostics(error) {
  return error ? [errorDiagnostic(error)] : [];
}

function validationDiagnostics(result) {
  return [...result.warnings.map((w) => ({severity: 'WARNING', summary: w, detail: ''})),
    ...result.errors.map(errorDiagnostic)];
}

// --- The calls ---

class Protocol4Provider {
  // `rpc` is the JSON-RPC client on a dispensed provider's stream.
  constructor(rpc) {
    this.rpc = rpc;
    this.providerType = null;
    this.resourceTypes = new Map();
  }

  async call(method, request) {
    const handler = HANDLERS[method];
    if (!handler) throw new Error(`protocol 4 has no call for ${method}`);
    return handler.call(this, request);
  }

  typeOf(typeName) {
    const t = this.resourceTypes.get(typeName);
    if (!t) throw new Error(`the provider's schema has no resource type ${typeName}`);
    return t;
  }

  // The value of a DynamicValue of `type`.
  valueOf(dv, type) {
    return dv && dv.msgpack ? values.decode(dv.msgpack, type) : null;
  }
}

// Schemas as protocol 5 carries them: the type as the bytes of its JSON text.
function schemaMessage(s) {
  const attributes = s.block.attributes.map((a) => ({...a, type: Buffer.from(JSON.stringify(a.type))}));
  return {version: s.version, block: {...s.block, attributes}};
}

const HANDLERS = {
  async GetSchema() {
    const names = (await this.rpc.call('Plugin.Resources')).map((r) => r.name);
    const r = await this.rpc.call('Plugin.GetSchema', {resource_types: names});
    const resp = {
      provider: schemaMessage(r.provider),
      resource_schemas: Object.fromEntries(Object.entries(r.resource_types).map(([n, s]) => [n, schemaMessage(s)])),
      data_source_schemas: {},
      diagnostics: callDiagnostics(r.error),
    };
    this.providerType = values.objectTypeOfBlock(resp.provider.block);
    for (const [n, s] of Object.entries(resp.resource_schemas)) this.resourceTypes.set(n, values.objectTypeOfBlock(s.block));
    return resp;
  },
  async PrepareProviderConfig({config}) {
    const r = await this.rpc.call('Plugin.Validate', configJSON(this.valueOf(config, this.providerType)));
    return {diagnostics: validationDiagnostics(r)};
  },
  async ValidateResourceTypeConfig({type_name: type, config}) {
    const r = await this.rpc.call('Plugin.ValidateResource',
        {type, config: configJSON(this.valueOf(config, this.typeOf(type)))});
    return {diagnostics: validationDiagnostics(r)};
  },
  async Configure({config}) {
    const r = await this.rpc.call('Plugin.Configure', configJSON(this.valueOf(config, this.providerType)));
    return {diagnostics: callDiagnostics(r.error)};
  },
  async UpgradeResourceState() {
    return {diagnostics: []};
  },
  async ReadResource({type_name: type, current_state}) {
    const t = this.typeOf(type);
    const r = await this.rpc.call('Plugin.Refresh',
        {info: {type}, state: stateRecord(this.valueOf(current_state, t), t)});
    return {new_state: {msgpack: values.encode(stateValue(r.state, t), t)}, diagnostics: callDiagnostics(r.error)};
  },
  async PlanResourceChange({type_name: type, prior_state, config}) {
    const t = this.typeOf(type);
    const prior = this.valueOf(prior_state, t);
    const r = await this.rpc.call('Plugin.Diff',
        {info: {type}, state: stateRecord(prior, t), config: configJSON(this.valueOf(config, t))});
    if (r.error) return {diagnostics: callDiagnostics(r.error)};
    const requiresNew = Object.entries(r.diff.attributes).filter(([, c]) => c.requires_new).map(([k]) => k.split('.')[0]);
    return {
      planned_state: {msgpack: values.encode(plannedValue(prior, r.diff, t), t)},
      // The difference itself travels to the apply as the plan's private data.
      planned_private: Buffer.from(JSON.stringify(r.diff)),
      requires_replace: prior ? [...new Set(requiresNew)].map((n) => ({steps: [{attribute_name: n}]})) : [],
      diagnostics: [],
    };
  },
  async ApplyResourceChange({type_name: type, prior_state, planned_private}) {
    const t = this.typeOf(type);
    const diff = JSON.parse(Buffer.from(planned_private).toString('utf8'));
    const r = await this.rpc.call('Plugin.Apply',
        {info: {type}, state: stateRecord(this.valueOf(prior_state, t), t), diff});
    return {new_state: {msgpack: values.encode(stateValue(r.state, t), t)}, diagnostics: callDiagnostics(r.error)};
  },
  async ImportResourceState({type_name: type, id}) {
    const r = await this.rpc.call('Plugin.ImportState', {info: {type}, id});
    return {
      imported_resources: r.states.map((s) => {
        const t = this.typeOf(s.type);
        return {
          type_name: s.type,
          state: {msgpack: values.encode(stateValue(s, t), t)},
          private: Buffer.from(JSON.stringify(s.meta || {})),
        };
      }),
      diagnostics: callDiagnostics(r.error),
    };
  },
};

module.exports = {Protocol4Provider, stateRecord, stateValue, plannedValue, configJSON};
