#!/usr/bin/env node
'use strict';
// devhost: a small development host for the StatusCake provider plug-in. It
// starts the real binary the way the host protocol says, and drives it
// through schema, plan, apply, import, destroy and refresh. See
// docs/devhost.md.
//
// Exit status: 0 on success, 1 when an error was shown (a diagnostic, a file
// that cannot be read, a plug-in that does not start), 2 on usage errors.
const {parseArgs} = require('node:util');

const files = require('./lib/files');
const {Session, objectText} = require('./lib/host');
const pluginProcess = require('./lib/plugin');
const render = require('./lib/render');
const values = require('./lib/values');
const {DEFAULT_BINARY} = require('./lib/modules');

const USAGE = `Usage: devhost COMMAND [options] [arguments]

Commands:
  schema                              print the provider and resource schemas
  plan    -c CONFIG -s STATE          refresh the state's objects and show the plan
  apply   -c CONFIG -s STATE          plan, apply, and write the new state
  import  -c CONFIG -s STATE NAME ID  import the existing object ID as resource NAME
  destroy -c CONFIG -s STATE          destroy every object in the state
  refresh -c CONFIG -s STATE          read every object afresh and write the state
  state rm -s STATE ADDRESS           forget one object (NAME or TYPE.NAME); the
                                      service keeps it

Options:
  -c, --config FILE     configuration file (JSON, see docs/devhost.md)
  -s, --state FILE      state file (JSON); a missing file is an empty state
      --protocol 4|5    host protocol version to ask for (default 5)
      --binary PATH     the plug-in binary (default build/statuscake-provider)
      --log             show the plug-in's log lines on standard error
      --no-refresh      plan from the state as stored, without reading the objects
                        afresh (plan, apply, destroy)
  -h, --help            show this text

Ctrl-C (or SIGTERM) stops the plug-in (Shutdown) and ends devhost with status 130
(143); a second Ctrl-C ends both at once. A call that takes long prints a line on
standard error every 10 s.
`;

const COMMANDS = {
  schema: {files: false, args: []},
  plan: {files: true, args: [], planning: true},
  apply: {files: true, args: [], planning: true},
  import: {files: true, args: ['NAME', 'ID']},
  destroy: {files: true, args: [], planning: true},
  refresh: {files: true, args: []},
  state: {files: true, args: ['SUBCOMMAND', 'ADDRESS'], stateOnly: true},
};

class UsageError extends Error {}

function parseCommandLine(argv) {
  let parsed;
  try {
    parsed = parseArgs({
      args: argv,
      allowPositionals: true,
      strict: true,
      options: {
        config: {type: 'string', short: 'c'},
        state: {type: 'string', short: 's'},
        protocol: {type: 'string'},
        binary: {type: 'string'},
        log: {type: 'boolean'},
        'no-refresh': {type: 'boolean'},
        help: {type: 'boolean', short: 'h'},
      },
    });
  } catch (e) {
    const option = /'([^']+)'/.exec(e.message);
    if (e.code === 'ERR_PARSE_ARGS_UNKNOWN_OPTION' && option) throw new UsageError(`unknown option ${option[1]}`);
    throw new UsageError(e.message.split('\n')[0]);
  }
  const o = parsed.values;
  if (o.help) return {help: true};
  const [command, ...rest] = parsed.positionals;
  if (!command) throw new UsageError('no command given');
  const spec = COMMANDS[command];
  if (!spec) throw new UsageError(`unknown command "${command}"`);
  if (rest.length !== spec.args.length) {
    throw new UsageError(spec.args.length ?
      `${command} takes ${spec.args.join(' and ')} (${spec.args.length} arguments), ${rest.length} given` :
      `${command} takes no arguments, got "${rest.join(' ')}"`);
  }
  if (o['no-refresh'] && !spec.planning) {
    throw new UsageError(`--no-refresh is for plan, apply and destroy, not ${command}`);
  }
  if (command === 'state' && rest[0] !== 'rm') {
    throw new UsageError(`unknown state command "${rest[0]}"; the one there is: state rm -s STATE ADDRESS`);
  }
  if (spec.files) {
    if (!o.config && !spec.stateOnly) throw new UsageError(`${command} needs a configuration file: -c CONFIG`);
    if (!o.state) throw new UsageError(`${command} needs a state file: -s STATE`);
  }
  const protocol = o.protocol === undefined ? 5 : Number(o.protocol);
  if (protocol !== 4 && protocol !== 5) {
    throw new UsageError(`--protocol must be 4 or 5, not "${o.protocol}"`);
  }
  return {
    command,
    args: rest,
    config: o.config,
    state: o.state,
    protocol,
    log: Boolean(o.log),
    noRefresh: Boolean(o['no-refresh']),
    binary: o.binary || DEFAULT_BINARY,
  };
}

// Runs devhost with `argv`; `out` and `err` write text. Resolves to the exit
// status. With `signals`, SIGINT and SIGTERM stop the plug-in (onSignals)
// and then call `exit` with the status.
async function run(argv, {out = (t) => process.stdout.write(t), err = (t) => process.stderr.write(t),
  env = process.env, signals = false, exit = (code) => process.exit(code)} = {}) {
  let opts;
  try {
    opts = parseCommandLine(argv);
  } catch (e) {
    if (!(e instanceof UsageError)) throw e;
    err(`devhost: ${e.message}\nRun "devhost --help" for usage.\n`);
    return 2;
  }
  if (opts.help) {
    out(USAGE);
    return 0;
  }

  let config;
  let state;
  try {
    if (opts.config) config = files.readConfig(opts.config);
    if (opts.state) state = files.readState(opts.state);
  } catch (e) {
    if (!(e instanceof files.FileError)) throw e;
    err(`devhost: ${e.message}\n`);
    return 1;
  }

  if (opts.command === 'state') return removeFromState(opts, state, out, err);

  const held = {plugin: null};
  const removeHandlers = signals ? onSignals(held, err, exit) : () => {};
  try {
    try {
      held.plugin = await pluginProcess.start({binary: opts.binary, protocol: opts.protocol, log: opts.log, env, err});
    } catch (e) {
      if (!(e instanceof pluginProcess.StartError)) throw e;
      err(`devhost: ${e.message}\n`);
      return 1;
    }
    try {
      return await runCommand(opts, held.plugin, config, state, out, err);
    } catch (e) {
      if (e instanceof files.FileError || e instanceof pluginProcess.CallError) {
        err(`devhost: ${e.message}\n`);
        return 1;
      }
      throw e;
    } finally {
      await held.plugin.close();
    }
  } finally {
    removeHandlers();
  }
}

// SIGINT (Ctrl-C) and SIGTERM while the plug-in runs: the first stops it as
// a host does (Shutdown, or Control.Quit under protocol 4), kills it if it
// has not exited within a second, and then ends devhost; a second one kills
// it at once. Either way no plug-in process outlives devhost. A plug-in still
// starting is killed. Returns the function that removes the handlers.
function onSignals(held, err, exit) {
  let count = 0;
  const handler = (signal) => {
    count += 1;
    const code = signal === 'SIGINT' ? 130 : 143;
    const plugin = held.plugin;
    if (count > 1 || !plugin) {
      if (count > 1) err(`devhost: ${signal} again: ending the plug-in at once\n`);
      const killed = plugin ? plugin.kill() : pluginProcess.killStarting();
      killed.then(() => exit(code), () => exit(code));
      return;
    }
    const current = plugin.current;
    err(`devhost: ${signal === 'SIGINT' ? 'interrupted' : 'terminated'}; stopping the plug-in` +
        `${current ? ` (it was ${current.what})` : ''}; ${signal === 'SIGINT' ? 'Ctrl-C' : signal} again ends it at once\n`);
    if (current && current.method === 'ApplyResourceChange') {
      err('devhost: the service may or may not have carried out that change; the state file holds ' +
          'what was applied before it. After an interrupted create, look for the test in StatusCake ' +
          'and import it (devhost import) rather than applying again; an interrupted update or ' +
          'destroy is planned again.\n');
    }
    plugin.interrupt().then(() => exit(code), () => exit(code));
  };
  process.on('SIGINT', handler);
  process.on('SIGTERM', handler);
  return () => {
    process.off('SIGINT', handler);
    process.off('SIGTERM', handler);
  };
}

// `state rm ADDRESS`: forgets one object of the state (by its name or
// TYPE.NAME); nothing is sent to the plug-in or the service.
function removeFromState(opts, state, out, err) {
  const address = opts.args[1];
  const key = Object.keys(state.resources).find((k) =>
    k === address || `${state.resources[k].type}.${k}` === address);
  if (key === undefined) {
    err(`devhost: the state ${opts.state} holds no object ${address}\n`);
    return 1;
  }
  const entry = state.resources[key];
  delete state.resources[key];
  try {
    files.writeState(opts.state, state);
  } catch (e) {
    if (!(e instanceof files.FileError)) throw e;
    err(`devhost: ${e.message}\n`);
    return 1;
  }
  const id = entry.state && entry.state.id !== undefined && entry.state.id !== null ? ` (id ${entry.state.id})` : '';
  out(`${entry.type}.${key}${id}: removed from the state; the service still holds whatever it had\n`);
  return 0;
}

async function runCommand(opts, plugin, config, state, out, err) {
  const schemaResp = await plugin.call('GetSchema', {});
  const schemaDiags = schemaResp.diagnostics || [];
  const diagOnly = {hadError: false};
  for (const d of schemaDiags) {
    out(render.renderDiagnostic(d, 'provider (GetSchema)'));
    if (render.isError(d)) diagOnly.hadError = true;
  }
  if (diagOnly.hadError) return 1;
  let session;
  try {
    session = new Session(plugin, {out, schema: schemaResp});
  } catch (e) {
    err(`devhost: the plug-in's schema cannot be used: ${e.message}\n`);
    return 1;
  }
  const status = () => (session.hadError ? 1 : 0);

  if (opts.command === 'schema') {
    out(await schemaText(session, schemaResp));
    return status();
  }

  const resources = await session.validateAndConfigure(config);
  if (!resources) return 1;

  if (opts.command === 'import') {
    const [key, id] = opts.args;
    const {typeName, address} = session.resolve(key);
    if (!resources.has(key)) {
      session.fail(`the resource "${key}" is not in the configuration ${opts.config}; add it before importing`, address);
      return 1;
    }
    if (state.resources[key]) {
      session.fail(`the resource "${key}" is already in the state ${opts.state} ` +
          `(id ${state.resources[key].state.id}); destroy it or remove it from the state first ` +
          `(devhost state rm -s ${opts.state} ${address})`, address);
      return 1;
    }
    const entry = await session.importObject(key, typeName, address, id);
    if (!entry) return 1;
    state.resources[key] = entry;
    files.writeState(opts.state, state);
    out(`${address}: imported (id ${entry.state.id})\n`);
    const rt = session.resourceTypes.get(typeName);
    out(objectText(values.fromConfigJSON(entry.state, rt.type, '', []), rt));
    return status();
  }

  const refreshed = await session.refreshAll(state, {verbose: true, refresh: !opts.noRefresh});
  if (session.hadError) return 1;
  if (opts.command === 'refresh') {
    writeRefreshed(state, refreshed, opts.state);
    return status();
  }

  const changes = await session.planAll(resources, refreshed, {destroyAll: opts.command === 'destroy'});
  if (!changes) return 1;
  out('\n' + render.renderPlan(changes));
  if (opts.command === 'plan') return status();

  writeRefreshed(state, refreshed, opts.state);
  if (changes.every((c) => c.action === 'noop')) return status();
  out('\n');
  const done = await session.applyAll(changes, state, opts.state);
  out(`\nApply ${session.hadError ? 'finished with errors' : 'complete'}: ${done.create} added, ` +
      `${done.update} changed, ${done.destroy} destroyed.\n`);
  return status();
}

// Records the refreshed values in the state and writes it; objects that
// failed to refresh keep what they had.
function writeRefreshed(state, refreshed, file) {
  for (const key of Object.keys(state.resources)) {
    const item = refreshed.get(key);
    if (!item) {
      delete state.resources[key];
      continue;
    }
    if (item.rt && item.value) item.entry.state = values.toStateJSON(item.value, item.rt.type);
  }
  files.writeState(file, state);
}

// The schema tables, with the defaults the plug-in plans for a new object
// and the provider settings it fills from the environment.
async function schemaText(session, schema) {
  const providerDefaults = new Map();
  const prep = await session.plugin.call('PrepareProviderConfig',
      {config: {msgpack: values.encode(emptyObject(session.providerType), session.providerType)}});
  const prepared = prep.prepared_config ? values.decode(prep.prepared_config.msgpack, session.providerType) : null;
  if (prepared) {
    for (const [name, v] of Object.entries(prepared)) if (v !== null) providerDefaults.set(name, '(from the environment)');
  }
  let text = render.renderSchema('Provider configuration', schema.provider, providerDefaults);
  const names = [...session.resourceTypes.keys()].sort(values.byteOrder);
  for (const name of names) {
    const rt = session.resourceTypes.get(name);
    const defaults = new Map();
    const resp = await session.plugin.call('PlanResourceChange', {
      type_name: name,
      prior_state: {msgpack: values.encode(null, rt.type)},
      proposed_new_state: {msgpack: values.encode(emptyObject(rt.type), rt.type)},
      config: {msgpack: values.encode(emptyObject(rt.type), rt.type)},
      prior_private: Buffer.alloc(0),
    });
    const planned = resp.planned_state ? values.decode(resp.planned_state.msgpack, rt.type) : null;
    if (planned && !(resp.diagnostics || []).some(render.isError)) {
      for (const [attr, v] of Object.entries(planned)) {
        const a = rt.attributes.get(attr);
        if (v !== null && !values.isUnknown(v) && a && !a.required) defaults.set(attr, values.display(v, rt.type[1][attr]));
      }
    }
    text += '\n' + render.renderSchema(`Resource ${name}`, schema.resource_schemas[name], defaults);
  }
  return text;
}

function emptyObject(type) {
  const out = {};
  for (const name of Object.keys(type[1])) out[name] = null;
  return out;
}

if (require.main === module) {
  run(process.argv.slice(2), {signals: true}).then((code) => {
    process.exitCode = code;
  }, (e) => {
    process.stderr.write(`devhost: internal error: ${e.stack}\n`);
    process.exitCode = 1;
  });
}

module.exports = {run, parseCommandLine, USAGE};
