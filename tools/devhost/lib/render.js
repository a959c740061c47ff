'use strict';
// What devhost prints: plans, diagnostics, schema tables.
const values = require('./values');

function pad(text, width) {
  return text + ' '.repeat(Math.max(0, width - text.length));
}

// Text of one attribute value, hiding sensitive ones.
function shown(value, type, sensitive) {
  if (sensitive && value !== null && !values.isUnknown(value)) return '(sensitive value)';
  return values.display(value, type);
}

const HEADINGS = {
  create: '+ create',
  update: '~ update in-place',
  destroy: '- destroy',
};

// One planned change. `change` is {address, action, type, prior, planned,
// sensitive: Set of attribute names}, with `type` the object type.
function renderChange(change) {
  const attrs = change.type[1];
  const names = Object.keys(attrs).sort(values.byteOrder);
  const lines = [];
  let hidden = 0;
  for (const name of names) {
    const t = attrs[name];
    const s = change.sensitive.has(name);
    const before = change.prior ? change.prior[name] : null;
    const after = change.planned ? change.planned[name] : null;
    if (change.action === 'create') {
      if (after !== null) lines.push(['+', name, shown(after, t, s)]);
    } else if (change.action === 'destroy') {
      if (before !== null) lines.push(['-', name, shown(before, t, s)]);
    } else if (values.equal(before, after, t)) {
      if (before !== null) hidden += 1;
    } else if (before === null) {
      lines.push(['+', name, shown(after, t, s)]);
    } else if (after === null) {
      lines.push(['-', name, `${shown(before, t, s)} -> null`]);
    } else {
      lines.push(['~', name, `${shown(before, t, s)} -> ${shown(after, t, s)}`]);
    }
  }
  const width = Math.max(0, ...lines.map((l) => l[1].length));
  const id = change.prior && typeof change.prior.id === 'string' ? ` (id ${change.prior.id})` : '';
  const out = [`${HEADINGS[change.action]} ${change.address}${id}`];
  for (const [sign, name, text] of lines) out.push(`    ${sign} ${pad(name, width)} = ${text}`);
  if (hidden > 0) out.push(`      (${hidden} unchanged attribute${hidden === 1 ? '' : 's'} hidden)`);
  return out.join('\n');
}

function countActions(changes) {
  const n = {create: 0, update: 0, destroy: 0};
  for (const c of changes) if (c.action in n) n[c.action] += 1;
  return n;
}

// The whole plan: every change, then the summary line.
function renderPlan(changes) {
  const real = changes.filter((c) => c.action !== 'noop');
  const n = countActions(real);
  const blocks = real.map(renderChange);
  const summary = `Plan: ${n.create} to add, ${n.update} to change, ${n.destroy} to destroy.`;
  if (blocks.length === 0) return `No changes: the objects match the configuration.\n\n${summary}\n`;
  return `${blocks.join('\n\n')}\n\n${summary}\n`;
}

function severityName(severity) {
  if (severity === 1 || severity === 'ERROR') return 'Error';
  if (severity === 2 || severity === 'WARNING') return 'Warning';
  return 'Diagnostic';
}

function isError(d) {
  return d.severity === 1 || d.severity === 'ERROR';
}

// An attribute path as text: name.name["key"][3].
function pathText(attributePath) {
  if (!attributePath || !attributePath.steps || attributePath.steps.length === 0) return '';
  let text = '';
  for (const step of attributePath.steps) {
    if (step.attribute_name !== undefined && step.attribute_name !== null &&
        (step.selector === undefined || step.selector === 'attribute_name')) {
      text += text ? `.${step.attribute_name}` : step.attribute_name;
    } else if (step.selector === 'element_key_string' ||
               (step.selector === undefined && step.element_key_string !== undefined)) {
      text += `[${JSON.stringify(step.element_key_string)}]`;
    } else {
      text += `[${step.element_key_int}]`;
    }
  }
  return text;
}

// One diagnostic, with where it came from (`context`: the object or
// configuration, and the protocol method).
function renderDiagnostic(d, context) {
  const lines = [`${severityName(d.severity)}: ${d.summary}`];
  if (context) lines.push(`  in ${context}`);
  const at = pathText(d.attribute);
  if (at) lines.push(`  attribute: ${at}`);
  if (d.detail) for (const l of String(d.detail).split('\n')) lines.push(`  ${l}`);
  return lines.join('\n') + '\n\n';
}

function modeText(a) {
  const parts = [];
  if (a.required) parts.push('required');
  if (a.optional) parts.push('optional');
  if (a.computed) parts.push('computed');
  return parts.join(', ');
}

function renderTable(rows) {
  const widths = rows[0].map((_, i) => Math.max(...rows.map((r) => r[i].length)));
  return rows.map((r) => `  ${r.map((c, i) => (i === r.length - 1 ? c : pad(c, widths[i]))).join('  ')}`
      .trimEnd()).join('\n');
}

// One schema as a table: attribute, type, mode, sensitive, default.
// `defaults` maps an attribute name to the text of its default.
function renderSchema(title, schema, defaults) {
  const block = schema && schema.block ? schema.block : {attributes: []};
  const attrs = [...block.attributes].sort((a, b) => values.byteOrder(a.name, b.name));
  const rows = [['ATTRIBUTE', 'TYPE', 'MODE', 'SENSITIVE', 'DEFAULT']];
  for (const a of attrs) {
    rows.push([a.name, values.typeName(values.parseTypeJSON(a.type)), modeText(a),
      a.sensitive ? 'yes' : 'no', defaults.get(a.name) || '']);
  }
  const version = schema && schema.version !== undefined ? Number(schema.version) : 0;
  return `${title} (schema version ${version})\n${renderTable(rows)}\n`;
}

module.exports = {renderPlan, renderChange, renderDiagnostic, renderSchema, countActions, isError,
  pathText};
