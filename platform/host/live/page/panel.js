// The live page of gatehost --serve: the channel table with live values,
// trends, typed writes, run controls and the log's tail. It speaks only to
// the gatehost that served it; every change carries the token from the
// page's address.
'use strict';

const token = new URLSearchParams(location.search).get('token') || '';
const withToken = (path) => path + (path.includes('?') ? '&' : '?') + 'token=' + encodeURIComponent(token);
const $ = (id) => document.getElementById(id);

// The control variables a model lists for an instructor, by the end of their names.
const kTrainingEnds = { freeze: '.freeze', save: '.save', restore: '.restore' };
const kMaxStreamed = 200;
const kKeepSeconds = 600;
// What the page keeps of every streamed channel, so that a trend ticked
// later shows the minutes before it too.
const kKeepValues = 2000000;

let channels = [];
const byNumber = new Map();
const trended = new Set();
let source = null;
let streamed = [];
const history = [];  // {t, values: Map(channel -> value)} of the streamed channels
let chart = null;
let chartDirty = false;
let trendsPaused = false;
let lastTime = -1;

function notice(text) { $('notice').textContent = text || ''; }

async function post(path, body) {
  try {
    const response = await fetch(path, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Modelgate-Token': token },
      body: JSON.stringify(body),
    });
    let reply = {};
    try { reply = await response.json(); } catch (e) { /* no body */ }
    return { ok: response.ok, status: response.status, body: reply };
  } catch (e) {
    return { ok: false, status: 0, body: { error: 'gatehost does not answer (' + e.message + ')' } };
  }
}

function format(channel, value) {
  if (value === null || value === undefined) return 'NaN';
  if (channel.type === 'boolean') return value ? 'true' : 'false';
  if (channel.type === 'integer') return String(value);
  return String(Number(value.toPrecision(12)));
}

function writeField(channel, cell) {
  const outcome = document.createElement('span');
  const send = async (value) => {
    outcome.className = '';
    outcome.textContent = '…';
    const reply = await post('/api/write', { channel: channel.number, value });
    if (reply.ok) {
      outcome.className = 'accepted';
      outcome.textContent = 'set';
    } else {
      outcome.className = 'refused';
      outcome.textContent = 'refused: ' + (reply.body.reason || reply.body.error || ('HTTP ' + reply.status));
    }
  };
  if (channel.type === 'boolean') {
    const box = document.createElement('input');
    box.type = 'checkbox';
    box.setAttribute('role', 'switch');
    box.addEventListener('change', () => send(box.checked));
    cell.append(box);
  } else {
    const input = document.createElement('input');
    input.type = 'number';
    input.step = channel.type === 'integer' ? '1' : 'any';
    const button = document.createElement('button');
    button.type = 'button';
    button.textContent = 'Set';
    const go = () => {
      if (input.value.trim() === '' || !Number.isFinite(Number(input.value))) {
        outcome.className = 'refused';
        outcome.textContent = 'refused: not a number';
        return;
      }
      send(Number(input.value));
    };
    button.addEventListener('click', go);
    input.addEventListener('keydown', (event) => { if (event.key === 'Enter') go(); });
    cell.append(input, button);
  }
  cell.append(outcome);
}

function buildTable() {
  const body = $('rows');
  body.textContent = '';
  for (const channel of channels) {
    const row = document.createElement('tr');
    row.dataset.number = channel.number;
    const trend = document.createElement('input');
    trend.type = 'checkbox';
    trend.title = 'trend';
    trend.addEventListener('change', () => {
      if (trend.checked) trended.add(channel.number); else trended.delete(channel.number);
      restartChart();
      restream();
    });
    const cells = [trend, channel.number, channel.name, channel.kind, channel.type, channel.unit, channel.description];
    for (const content of cells) {
      const cell = document.createElement('td');
      if (content instanceof Node) cell.append(content); else cell.textContent = content;
      row.append(cell);
    }
    row.lastChild.className = 'description';
    const value = document.createElement('td');
    value.className = 'value';
    value.textContent = '-';
    channel.valueCell = value;
    row.append(value);
    const write = document.createElement('td');
    write.className = 'write';
    if (channel.writable) writeField(channel, write);
    row.append(write);
    channel.row = row;
    body.append(row);
  }
}

function visibleChannels() {
  const filter = $('filter').value.trim().toLowerCase();
  const shown = [];
  for (const channel of channels) {
    const visible = filter === '' || channel.name.toLowerCase().includes(filter);
    channel.row.hidden = !visible;
    if (visible && shown.length < kMaxStreamed) shown.push(channel.number);
  }
  return shown;
}

function restream() {
  const wanted = new Set(visibleChannels());
  for (const number of trended) wanted.add(number);
  for (const number of trainingNumbers()) wanted.add(number);
  streamed = [...wanted];
  if (source) source.close();
  source = new EventSource(withToken('/api/stream?channels=' + streamed.join(',')));
  source.onmessage = (event) => receive(JSON.parse(event.data));
  source.onerror = () => {
    $('state').textContent = 'no connection';
    $('state').className = 'state stopped';
  };
}

function receive(message) {
  $('time').textContent = Number(message.time).toFixed(2);
  $('cycle').textContent = message.cycle;
  $('state').textContent = message.paused ? 'paused' : 'running';
  $('state').className = 'state ' + (message.paused ? 'paused' : 'running');
  const budget = message.budgetMs || 10;
  $('budgetMs').textContent = message.budgetMs === null ? '-' : Number(budget.toPrecision(3));
  $('meanMs').textContent = Number(message.meanMs).toFixed(3);
  $('worstMs').textContent = Number(message.worstMs).toFixed(3);
  $('meanBar').style.width = Math.min(100, 100 * message.meanMs / budget) + '%';
  $('worstBar').style.width = Math.min(100, 100 * message.worstMs / budget) + '%';
  if (message.speed !== undefined) {
    const select = $('speed');
    if (document.activeElement !== select) select.value = String(message.speed);
  }
  const numbers = message.channels;
  const rows = message.rows;
  if (rows.length > 0) {
    const last = rows[rows.length - 1];
    numbers.forEach((number, i) => {
      const channel = byNumber.get(number);
      if (channel) channel.valueCell.textContent = format(channel, last[i + 1]);
    });
    updateTraining(numbers, last);
    for (const row of rows) {
      if (row[0] <= lastTime) continue;  // a paused run repeats its time
      lastTime = row[0];
      const values = new Map();
      numbers.forEach((number, i) => values.set(number, row[i + 1]));
      history.push({ t: row[0], values });
    }
    const keepRows = Math.max(1000, Math.floor(kKeepValues / Math.max(1, numbers.length)));
    let drop = 0;
    while (drop < history.length && (history[drop].t < lastTime - kKeepSeconds || history.length - drop > keepRows)) drop++;
    if (drop > 0) history.splice(0, drop);
    chartDirty = true;
  }
}

function restartChart() {
  if (chart) { chart.destroy(); chart = null; }
  chartDirty = true;
}

function drawChart() {
  if (!chartDirty || trendsPaused) return;
  chartDirty = false;
  const series = [...trended];
  if (series.length === 0) {
    if (chart) { chart.destroy(); chart = null; }
    $('chart').textContent = 'No trends: tick "trend" beside a channel.';
    return;
  }
  const window = Number($('window').value);
  const from = lastTime - window;
  const inWindow = history.filter((point) => point.t >= from);
  const every = Math.max(1, Math.ceil(inWindow.length / 4000));
  const data = [];
  for (let i = 0; i < inWindow.length; i += every) {
    const point = inWindow[i];
    data.push([point.t, ...series.map((number) => (point.values.has(number) ? point.values.get(number) : null))]);
  }
  if (data.length === 0) return;
  const labels = ['time', ...series.map((number) => {
    const channel = byNumber.get(number);
    return channel.number + ':' + channel.name + (channel.unit ? ' [' + channel.unit + ']' : '');
  })];
  // The data is the window's, so the axes follow it unless the user zoomed.
  if (!chart) {
    $('chart').textContent = '';
    chart = new Dygraph($('chart'), data, {
      labels, legend: 'always', xlabel: 'time [s]', connectSeparatedPoints: true,
    });
  } else {
    chart.updateOptions({ file: data, labels });
  }
}

async function control(body) {
  const reply = await post('/api/control', body);
  notice(reply.ok ? '' : (reply.body.error || 'HTTP ' + reply.status));
}

function trainingChannel(end) { return channels.find((c) => c.name.endsWith(kTrainingEnds[end]) && c.writable); }
function trainingNumbers() {
  return Object.keys(kTrainingEnds).map(trainingChannel).filter(Boolean).map((c) => c.number);
}
function updateTraining(numbers, last) {
  const freeze = trainingChannel('freeze');
  if (!freeze) return;
  const i = numbers.indexOf(freeze.number);
  if (i >= 0) $('freeze').textContent = last[i + 1] ? 'Unfreeze' : 'Freeze';
}
function setupTraining() {
  const freeze = trainingChannel('freeze');
  const save = trainingChannel('save');
  const restore = trainingChannel('restore');
  if (!freeze && !save && !restore) return;
  $('training').hidden = false;
  const write = async (channel, value) => {
    if (!channel) return;
    const reply = await post('/api/write', { channel: channel.number, value });
    $('trainingState').textContent = reply.ok ? '' : (reply.body.reason || reply.body.error);
  };
  // The library takes a change of the number as the request; 0 after it
  // lets the next click ask for the same number again.
  const request = async (channel) => {
    await write(channel, Number($('snapshot').value));
    const said = $('trainingState').textContent;
    await write(channel, 0);
    $('trainingState').textContent = said;
  };
  $('freeze').addEventListener('click', () => write(freeze, $('freeze').textContent === 'Freeze'));
  $('save').addEventListener('click', () => request(save));
  $('restore').addEventListener('click', () => request(restore));
}

async function pollLog() {
  try {
    const response = await fetch(withToken('/api/log'));
    if (response.ok) {
      const text = await response.text();
      const pre = $('logText');
      const atEnd = pre.scrollTop + pre.clientHeight >= pre.scrollHeight - 4;
      if (pre.textContent !== text) {
        pre.textContent = text;
        if (atEnd) pre.scrollTop = pre.scrollHeight;
      }
    }
  } catch (e) { /* the stream shows a lost connection */ }
}

async function start() {
  if (token === '') {
    notice('Open the address gatehost printed: it carries the token this page needs.');
    return;
  }
  const response = await fetch(withToken('/api/channels'));
  if (!response.ok) {
    notice('gatehost refused the channel list: ' + ((await response.json()).error || response.status));
    return;
  }
  channels = (await response.json()).channels;
  for (const channel of channels) byNumber.set(channel.number, channel);
  buildTable();
  setupTraining();
  $('csv').href = withToken('/api/table.csv');
  $('mat').href = withToken('/api/dsres.mat');
  $('filter').addEventListener('input', () => { clearTimeout(start.filterTimer); start.filterTimer = setTimeout(restream, 250); });
  $('pause').addEventListener('click', () => control({ action: 'pause' }));
  $('go').addEventListener('click', () => control({ action: 'go' }));
  $('step').addEventListener('click', () => control({ action: 'step' }));
  $('stop').addEventListener('click', () => control({ action: 'stop' }));
  $('speed').addEventListener('change', () => {
    const value = $('speed').value;
    control({ action: 'speed', speed: value === 'max' ? 'max' : Number(value) });
  });
  $('trendPause').addEventListener('click', () => {
    trendsPaused = !trendsPaused;
    $('trendPause').textContent = trendsPaused ? 'Go on with trends' : 'Pause trends';
    chartDirty = true;
  });
  $('window').addEventListener('change', () => { chartDirty = true; });
  restream();
  drawChart();
  setInterval(drawChart, 250);
  pollLog();
  setInterval(pollLog, 2000);
}

start();
