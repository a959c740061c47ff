'use strict';
// The host side of a devhost run: validates and configures the provider,
// refreshes, plans, applies and imports objects, and keeps the state file.
//
// `plugin.call(method, request, what)` sends one protocol call (field names
// as in the .proto files) and resolves to its response; `what` ("applying
// statuscake_test.x") is what the progress line of a long call names. Every diagnostic that comes
// back is printed at once with its context; `hadError` records whether any
// was an error, which decides the exit status.
const files = require('./files');
const render = require('./render');
const values = require('./values');

class Session {
  constructor(plugin, {out, schema}) {
    this.plugin = plugin;
    this.out = out;
    this.schema = schema;
    this.hadError = false;
    this.providerType = values.objectTypeOfBlock(schema.provider ? schema.provider.block : null);
    this.resourceTypes = new Map();
    for (const [name, s] of Object.entries(schema.resource_schemas || {})) {
      this.resourceTypes.set(name, {
        type: values.objectTypeOfBlock(s.block),
        version: s.version === undefined ? 0 : Number(s.version),
        attributes: new Map((s.block ? s.block.attributes : []).map((a) => [a.name, a])),
        sensitive: new Set((s.block ? s.block.attributes : []).filter((a) => a.sensitive).map((a) => a.name)),
      });
    }
  }

  // Prints `diags` with their context; true when one of them is an error.
  report(diags, context) {
    let error = false;
    for (const d of diags || []) {
      this.out(render.renderDiagnostic(d, context));
      if (render.isError(d)) error = true;
    }
    if (error) this.hadError = true;
    return error;
  }

  // A devhost problem (not the plug-in's), printed like a diagnostic.
  fail(summary, context, detail) {
    return this.report([{severity: 'ERROR', summary, detail}], context);
  }

  // The resource type and address of a configuration or state key: "NAME"
  // for the provider's only resource type, or "TYPE.NAME".
  resolve(key, storedType) {
    if (storedType) return {typeName: storedType, address: `${storedType}.${key}`};
    const dot = key.indexOf('.');
    if (dot > 0 && this.resourceTypes.has(key.slice(0, dot))) {
      return {typeName: key.slice(0, dot), address: key};
    }
    if (this.resourceTypes.size === 1) {
      const [only] = this.resourceTypes.keys();
      return {typeName: only, address: `${only}.${key}`};
    }
    return {typeName: null, address: key};
  }

  // PrepareProviderConfig, ValidateResourceTypeConfig for each resource, and
  // Configure. Resolves to the typed resource configurations by key, or null
  // when an error stopped the way.
  async validateAndConfigure(config) {
    const problems = [];
    const providerConfig = values.fromConfigJSON(config.provider, this.providerType, '', problems);
    for (const p of problems) this.fail(p.message, 'provider configuration', p.path ? `at ${p.path}` : undefined);
    const resources = new Map();
    for (const [key, attrs] of Object.entries(config.resources)) {
      const {typeName, address} = this.resolve(key);
      if (!typeName) {
        this.fail(`the resource "${key}" names no resource type of the provider`, 'configuration',
            `write it as TYPE.NAME with one of: ${[...this.resourceTypes.keys()].join(', ')}`);
        continue;
      }
      const rt = this.resourceTypes.get(typeName);
      const found = [];
      const value = values.fromConfigJSON(attrs, rt.type, '', found);
      for (const p of found) this.fail(p.message, `${address} (configuration)`, p.path ? `at ${p.path}` : undefined);
      resources.set(key, {key, typeName, address, value, rt});
    }
    if (this.hadError) return null;

    const prep = await this.plugin.call('PrepareProviderConfig',
        {config: {msgpack: values.encode(providerConfig, this.providerType)}});
    let failed = this.report(prep.diagnostics, 'provider configuration (PrepareProviderConfig)');
    for (const r of resources.values()) {
      const v = await this.plugin.call('ValidateResourceTypeConfig',
          {type_name: r.typeName, config: {msgpack: values.encode(r.value, r.rt.type)}});
      if (this.report(v.diagnostics, `${r.address} (ValidateResourceTypeConfig)`)) failed = true;
    }
    if (failed) return null;
    const prepared = prep.prepared_config && prep.prepared_config.msgpack && prep.prepared_config.msgpack.length ?
      prep.prepared_config : {msgpack: values.encode(providerConfig, this.providerType)};
    const conf = await this.plugin.call('Configure', {gantrel_version: 'devhost', config: prepared},
        'configuring the provider');
    if (this.report(conf.diagnostics, 'provider configuration (Configure)')) return null;
    return resources;
  }

  // Reads every object of the state afresh: UpgradeResourceState on the
  // stored JSON, then ReadResource. Resolves to a map key -> {entry, value,
  // typeName, address}; an object that failed to refresh keeps its stored
  // value and sets `hadError`. An object the plug-in reports gone is left
  // out of the map.
  async refreshAll(state, {verbose = false, refresh = true} = {}) {
    const refreshed = new Map();
    for (const [key, entry] of Object.entries(state.resources)) {
      const {typeName, address} = this.resolve(key, entry.type);
      const rt = this.resourceTypes.get(typeName);
      const stored = rt ? values.fromConfigJSON(entry.state, rt.type, '', []) : null;
      const item = {key, entry, typeName, address, value: stored, rt};
      refreshed.set(key, item);
      if (!rt) {
        this.fail(`the state holds an object of the type ${typeName}, which the provider does not offer`, address);
        continue;
      }
      if (!refresh) continue;
      const up = await this.plugin.call('UpgradeResourceState', {
        type_name: typeName,
        version: entry.schema_version || 0,
        raw_state: {json: Buffer.from(JSON.stringify(entry.state))},
      }, `upgrading the state of ${address}`);
      if (this.report(up.diagnostics, `${address} (UpgradeResourceState)`)) continue;
      const current = up.upgraded_state && up.upgraded_state.msgpack && up.upgraded_state.msgpack.length ?
        up.upgraded_state.msgpack : values.encode(stored, rt.type);
      const read = await this.plugin.call('ReadResource', {type_name: typeName, current_state: {msgpack: current}},
          `refreshing ${address}`);
      if (this.report(read.diagnostics, `${address} (ReadResource)`)) continue;
      const now = read.new_state ? values.decode(read.new_state.msgpack, rt.type) : null;
      if (now === null) {
        this.out(`${address}: no longer exists; it leaves the state\n`);
        refreshed.delete(key);
        continue;
      }
      if (verbose) this.out(refreshSummary(address, stored, now, rt));
      item.value = now;
    }
    return refreshed;
  }

  // Plans every object: the configured ones from their refreshed state (or
  // as new), and those only in the state for destruction (all of them when
  // `destroyAll`). Resolves to the list of changes, or null after an error.
  async planAll(resources, refreshed, {destroyAll = false} = {}) {
    const changes = [];
    let failed = false;
    const targets = [];
    if (!destroyAll) {
      for (const r of resources.values()) targets.push({...r, prior: refreshed.get(r.key)});
    }
    for (const [key, item] of refreshed) {
      if (destroyAll || !resources.has(key)) {
        if (item.rt) targets.push({key, typeName: item.typeName, address: item.address, rt: item.rt, value: null, prior: item, destroy: true});
      }
    }
    for (const t of targets) {
      const prior = t.prior ? t.prior.value : null;
      const proposed = t.destroy ? null : proposedNewState(t.value, prior, t.rt);
      const privateData = t.prior && t.prior.entry.private ? Buffer.from(t.prior.entry.private, 'base64') : Buffer.alloc(0);
      const resp = await this.plugin.call('PlanResourceChange', {
        type_name: t.typeName,
        prior_state: {msgpack: values.encode(prior, t.rt.type)},
        proposed_new_state: {msgpack: values.encode(proposed, t.rt.type)},
        config: {msgpack: values.encode(t.value, t.rt.type)},
        prior_private: privateData,
      }, `planning ${t.address}`);
      if (this.report(resp.diagnostics, `${t.address} (PlanResourceChange)`)) {
        failed = true;
        continue;
      }
      const plannedBytes = resp.planned_state ? resp.planned_state.msgpack : null;
      const planned = values.decode(plannedBytes, t.rt.type);
      let action;
      if (prior === null && planned === null) action = 'noop';
      else if (prior === null) action = 'create';
      else if (planned === null) action = 'destroy';
      else if (values.equal(prior, planned, t.rt.type)) action = 'noop';
      else action = 'update';
      if (action === 'update' && resp.requires_replace && resp.requires_replace.length > 0) {
        this.fail('the plug-in asks to replace the object, which devhost does not do', `${t.address} (PlanResourceChange)`,
            `attributes: ${resp.requires_replace.map(render.pathText).join(', ')}`);
        failed = true;
        continue;
      }
      changes.push({
        key: t.key, address: t.address, typeName: t.typeName, rt: t.rt, type: t.rt.type,
        sensitive: t.rt.sensitive, action, prior, planned, config: t.value,
        plannedBytes: plannedBytes || values.encode(null, t.rt.type),
        plannedPrivate: resp.planned_private || Buffer.alloc(0),
        priorEntry: t.prior ? t.prior.entry : null,
      });
    }
    return failed ? null : changes;
  }

  // Applies each change and records the outcome in `state`, writing the
  // state file after every object, so that what the service created is
  // never lost. Objects whose update or destroy failed keep their prior
  // state: the service still holds them as they were, and the next plan
  // offers the change again.
  async applyAll(changes, state, stateFile) {
    const done = {create: 0, update: 0, destroy: 0};
    for (const c of changes) {
      if (c.action === 'noop') continue;
      const resp = await this.plugin.call('ApplyResourceChange', {
        type_name: c.typeName,
        prior_state: {msgpack: values.encode(c.prior, c.type)},
        planned_state: {msgpack: c.plannedBytes},
        config: {msgpack: values.encode(c.config, c.type)},
        planned_private: c.plannedPrivate,
      }, `applying ${c.address}`);
      const failed = this.report(resp.diagnostics, `${c.address} (ApplyResourceChange)`);
      const bytes = resp.new_state ? resp.new_state.msgpack : null;
      const answered = bytes && bytes.length > 0;
      const now = answered ? values.decode(bytes, c.type) : null;
      if (c.action === 'create') {
        if (now !== null) {
          state.resources[c.key] = stateEntry(c, now, resp.private);
          if (!failed) done.create += 1;
          this.out(applyLine(c, now, failed));
        }
      } else if (failed) {
        this.out(`${c.address}: the ${c.action === 'destroy' ? 'destroy' : 'update'} failed; ` +
            'the object keeps its previous state\n');
      } else if (!answered) {
        this.fail('the plug-in sent no new state; the object keeps its previous state',
            `${c.address} (ApplyResourceChange)`);
      } else if (now === null) {
        delete state.resources[c.key];
        if (c.action === 'destroy') {
          done.destroy += 1;
          this.out(applyLine(c, now, false));
        } else {
          this.out(`${c.address}: the plug-in reports the object gone; it leaves the state\n`);
        }
      } else {
        state.resources[c.key] = stateEntry(c, now, resp.private);
        done.update += 1;
        this.out(applyLine(c, now, false));
      }
      files.writeState(stateFile, state);
    }
    return done;
  }

  // ImportResourceState of `id` under `key`, then ReadResource of what it
  // gives. Resolves to the state entry, or null after an error.
  async importObject(key, typeName, address, id) {
    const rt = this.resourceTypes.get(typeName);
    const resp = await this.plugin.call('ImportResourceState', {type_name: typeName, id}, `importing ${address}`);
    if (this.report(resp.diagnostics, `${address} (ImportResourceState)`)) return null;
    const imported = resp.imported_resources || [];
    if (imported.length !== 1) {
      this.fail(`the import gave ${imported.length} objects; devhost takes exactly one`, `${address} (ImportResourceState)`);
      return null;
    }
    const obj = imported[0];
    const itemType = obj.type_name || typeName;
    if (itemType !== typeName) {
      this.fail(`the import gave an object of the type ${itemType}`, `${address} (ImportResourceState)`);
      return null;
    }
    const read = await this.plugin.call('ReadResource', {type_name: typeName, current_state: obj.state},
        `refreshing ${address}`);
    if (this.report(read.diagnostics, `${address} (ReadResource)`)) return null;
    const now = read.new_state ? values.decode(read.new_state.msgpack, rt.type) : null;
    if (now === null) {
      this.fail(`no object with the identifier ${JSON.stringify(id)} exists`, `${address} (ReadResource)`);
      return null;
    }
    return stateEntry({typeName, rt}, now, obj.private);
  }
}

// The attributes of a state object, one per line, null ones left out.
function objectText(value, rt) {
  const names = Object.keys(rt.type[1]).filter((n) => value[n] !== null);
  const width = Math.max(0, ...names.map((n) => n.length));
  return names.map((n) => {
    const v = rt.sensitive.has(n) ? '(sensitive value)' : values.display(value[n], rt.type[1][n]);
    return `    ${n}${' '.repeat(width - n.length)} = ${v}\n`;
  }).join('');
}

// The proposed new state of an object, as a host forms it: the configured
// values, except that a computed attribute left out of the configuration
// keeps its prior value.
function proposedNewState(config, prior, rt) {
  const out = {};
  for (const name of Object.keys(rt.type[1])) {
    const a = rt.attributes.get(name);
    const c = config ? config[name] : null;
    out[name] = a && a.computed && (c === null || c === undefined) ? (prior ? prior[name] : null) : c;
  }
  return out;
}

function stateEntry(c, value, privateBytes) {
  const entry = {
    type: c.typeName,
    schema_version: c.rt.version,
    state: values.toStateJSON(value, c.rt.type),
  };
  if (privateBytes && privateBytes.length > 0) entry.private = Buffer.from(privateBytes).toString('base64');
  return entry;
}

function applyLine(c, now, failed) {
  const id = now && typeof now.id === 'string' ? ` (id ${now.id})` : '';
  if (c.action === 'create') return `${c.address}: ${failed ? 'created, with errors' : 'created'}${id}\n`;
  if (c.action === 'destroy') return `${c.address}: destroyed\n`;
  return `${c.address}: updated in-place${id}\n`;
}

// What a refresh changed in one object, one attribute per line.
function refreshSummary(address, before, after, rt) {
  const lines = [];
  for (const name of Object.keys(rt.type[1])) {
    const t = rt.type[1][name];
    const b = before ? before[name] : null;
    const a = after[name];
    if (values.equal(b, a, t)) continue;
    const s = rt.sensitive.has(name);
    const show = (v) => (s && v !== null ? '(sensitive value)' : values.display(v, t));
    lines.push(`    ~ ${name} = ${show(b)} -> ${show(a)}`);
  }
  const id = typeof after.id === 'string' ? ` (id ${after.id})` : '';
  const head = `${address}: refreshed${id}${lines.length ? '' : ', no changes'}`;
  return [head, ...lines].join('\n') + '\n';
}

module.exports = {Session, proposedNewState, objectText};
