// The live page of gatehost --serve: the channel table with live values,
// trends, typed writes, run controls and the log's tail. It speaks only to
// the gatehost that served it; every change carries the token from the
// page's address.
'use strict';

const token = new URLSearchParams(location.search).get('token') || '';
const withToken = (path) => path + (path.includes('?') ? '&' : '?') + 'token=' + encodeURIComponent(token);
const $ = (id) => document.getElementById(id);

// The control variables a model lists for an instructor, by the end of their names.
const kTraining = {
  freeze: '_training.freeze', save: '_training.save', restore: '_training.restore', backtrack: '_training.backtrack',
};
// What the library says is kept to go back to: the count and the two ends.
const kKept = { count: '_training.kept', oldest: '_training.oldestKept', newest: '_training.newestKept' };
const kMaxStreamed = 200;
const kKeepSeconds = 600;
// What the page keeps of every streamed channel, so that a trend ticked
// later shows the minutes before it too.
const kKeepValues = 2000000;

let channels = [];
// A system's channels come in groups: its own connectors, each component's,
// the training controls. A single model has none.
let groups = [];
const byNumber = new Map();
const trended = new Set();
let source = null;
let streamed = [];
const history = [];  // {t, values: Map(channel -> value)} of the streamed channels
let chart = null;
let chartDirty = false;
let trendsPaused = false;
let lastTime = -Infinity;
let runState = 'connecting';
const charts = new Map();  // unit -> Dygraph
const chartDivs = new Map();  // unit -> its element

// What the page calls each state of the run.
const kStates = {
  running: 'running', paused: 'paused', frozen: 'frozen', ended: 'model ended', failing: 'runs failing',
  stopped: 'stopped', lost: 'no connection',
};
const kControls = ['pause', 'go', 'step', 'speed', 'stop', 'freeze', 'save', 'restore', 'goBack'];

// Which controls still act: none once gatehost is gone; only Stop and
// Restore once the model has ended; Go on and Step only while paused; no
// Save while runs fail.
function acting(state, paused) {
  if (state === 'stopped' || state === 'lost') return new Set();
  if (state === 'ended') return new Set(['stop', 'restore', 'goBack']);
  const acts = new Set(['speed', 'stop', 'freeze', 'restore', 'goBack', paused ? 'go' : 'pause']);
  if (paused) acts.add('step');
  if (state !== 'failing') acts.add('save');
  return acts;
}

function showState(state, why, paused) {
  runState = kStates[state] ? state : 'running';
  $('state').textContent = kStates[runState];
  $('state').className = 'state ' + runState;
  $('state').title = why || '';
  const acts = acting(runState, paused === undefined ? runState === 'paused' : paused);
  for (const id of kControls) $(id).disabled = !acts.has(id);
  const live = runState !== 'stopped' && runState !== 'lost';
  for (const field of document.querySelectorAll('td.write input, td.write button, #snapshots button.act')) {
    field.disabled = !live || (runState === 'ended' && !field.classList.contains('restoring'));
  }
  for (const point of document.querySelectorAll('#timeline button.point')) point.disabled = !acts.has('goBack');
  if (runState === 'stopped') notice('gatehost has stopped: the page shows the last values it sent.');
}

function ended() { return runState === 'stopped' || runState === 'lost'; }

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

function groupTitle(group) {
  if (group.what === 'system') return (group.name ? group.name + ': ' : '') + "the system's own connectors";
  if (group.what === 'component') return group.name;
  return group.what === 'training' ? 'training controls' : 'other channels';
}

// A group's heading, which folds its rows away and back.
function groupRow(group, count) {
  const row = document.createElement('tr');
  row.className = 'group';
  const cell = document.createElement('th');
  cell.colSpan = 9;
  const fold = document.createElement('button');
  fold.type = 'button';
  fold.className = 'fold';
  fold.setAttribute('aria-expanded', 'true');
  fold.textContent = '\u25be ' + groupTitle(group);
  const size = document.createElement('span');
  size.className = 'count';
  size.textContent = count + (count === 1 ? ' channel' : ' channels');
  fold.addEventListener('click', () => {
    group.open = !group.open;
    fold.setAttribute('aria-expanded', String(group.open));
    fold.textContent = (group.open ? '\u25be ' : '\u25b8 ') + groupTitle(group);
    restream();
  });
  cell.append(fold, size);
  row.append(cell);
  return row;
}

function buildTable() {
  const body = $('rows');
  body.textContent = '';
  if (groups.length > 0) {
    // By group in the system's order, by number within one.
    channels = channels.map((channel, i) => [channel, i])
      .sort((a, b) => (a[0].group - b[0].group) || (a[1] - b[1])).map((pair) => pair[0]);
  }
  let group = null;
  for (const channel of channels) {
    if (groups.length > 0 && groups[channel.group] !== group) {
      group = groups[channel.group];
      group.open = true;
      group.row = groupRow(group, channels.filter((c) => groups[c.group] === group).length);
      body.append(group.row);
    }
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
    row.cells[3].className = 'kind';
    row.cells[4].className = 'type';
    row.cells[6].className = 'description';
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
  const matching = new Set();
  for (const channel of channels) {
    const group = groups[channel.group];
    const matches = filter === '' || channel.name.toLowerCase().includes(filter);
    if (matches && group) matching.add(group);
    const visible = matches && (!group || group.open);
    channel.row.hidden = !visible;
    if (visible && shown.length < kMaxStreamed) shown.push(channel.number);
  }
  for (const group of groups) if (group.row) group.row.hidden = !matching.has(group);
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
    // A run that was stopped stays so; the browser would otherwise try again.
    if (runState === 'stopped' || source.readyState === EventSource.CLOSED) {
      source.close();
      showState(runState === 'stopped' ? 'stopped' : 'lost');
    } else {
      showState('lost');
    }
  };
}

function receive(message) {
  $('time').textContent = Number(message.time).toFixed(2);
  $('timeLabel').textContent = message.timeOfModel ? 'model time' : 'time (cycles x 0.01)';
  $('cycle').textContent = message.cycle;
  showState(message.state, message.why, message.paused);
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
      // A restore goes back in time: the trends start again from there.
      if (row[0] < lastTime - 1e-9) { history.length = 0; lastTime = -Infinity; restartChart(); }
      if (row[0] <= lastTime) continue;  // a paused or frozen run repeats its time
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
  for (const chart of charts.values()) chart.destroy();
  charts.clear();
  chartDivs.clear();
  $('chart').textContent = '';
  chartDirty = true;
}

// One chart per unit, each with its own y axis: a fraction and a pressure
// on one axis would make one of them a flat line.
function drawChart() {
  if (!chartDirty || trendsPaused) return;
  chartDirty = false;
  const series = [...trended];
  if (series.length === 0) {
    restartChart();
    chartDirty = false;
    $('chart').textContent = 'No trends: tick "trend" beside a channel.';
    return;
  }
  const window = Number($('window').value);
  const from = lastTime - window;
  const inWindow = history.filter((point) => point.t >= from);
  const every = Math.max(1, Math.ceil(inWindow.length / 4000));
  const units = new Map();
  for (const number of series) {
    const unit = byNumber.get(number).unit || '';
    if (!units.has(unit)) units.set(unit, []);
    units.get(unit).push(number);
  }
  for (const [unit, chart] of charts) {
    if (!units.has(unit)) { chart.destroy(); chartDivs.get(unit).remove(); charts.delete(unit); chartDivs.delete(unit); }
  }
  if (charts.size === 0) $('chart').textContent = '';
  for (const [unit, numbers] of units) {
    const data = [];
    for (let i = 0; i < inWindow.length; i += every) {
      const point = inWindow[i];
      data.push([point.t, ...numbers.map((number) => (point.values.has(number) ? point.values.get(number) : null))]);
    }
    if (data.length === 0) continue;
    const labels = ['time', ...numbers.map((number) => byNumber.get(number).number + ':' + byNumber.get(number).name)];
    const chart = charts.get(unit);
    if (!chart) {
      const div = document.createElement('div');
      div.className = 'unit';
      div.dataset.unit = unit;
      $('chart').append(div);
      chartDivs.set(unit, div);
      charts.set(unit, new Dygraph(div, data, {
        labels, legend: 'always', xlabel: 'model time [s]', ylabel: unit === '' ? '(no unit)' : unit,
        connectSeparatedPoints: true, labelsSeparateLines: false,
      }));
    } else {
      chart.updateOptions({ file: data, labels });
    }
  }
}

async function control(body) {
  const reply = await post('/api/control', body);
  notice(reply.ok ? '' : (reply.body.error || 'HTTP ' + reply.status));
  return reply;
}

async function stopRun() {
  if (!window.confirm('Stop the run? gatehost ends, and the page can no longer change anything.')) return;
  const reply = await control({ action: 'stop' });
  if (reply.ok) {
    if (source) source.close();
    showState('stopped');
  }
}

function trainingChannel(which) { return channels.find((c) => c.name === kTraining[which] && c.writable); }
function keptChannel(which) { return channels.find((c) => c.name === kKept[which] && !c.writable); }
// The time line needs all three, and somewhere to go back through.
function keptChannels() {
  const found = Object.keys(kKept).map(keptChannel);
  return found.every(Boolean) && trainingChannel('backtrack') ? found : [];
}
function trainingNumbers() {
  return [...Object.keys(kTraining).map(trainingChannel).filter(Boolean), ...keptChannels()].map((c) => c.number);
}
function updateTraining(numbers, last) {
  const freeze = trainingChannel('freeze');
  const i = freeze ? numbers.indexOf(freeze.number) : -1;
  if (i >= 0) $('freeze').textContent = last[i + 1] ? 'Unfreeze' : 'Freeze';
  const kept = keptChannels().map((channel) => numbers.indexOf(channel.number));
  if (kept.length === 3 && kept.every((k) => k >= 0)) showKept(last[0], ...kept.map((k) => last[k + 1]));
}

// The kept points as a time line, from the library's count and two ends:
// it takes a point every BacktrackEvery of model time, so those between lie
// evenly. A click goes back to that point as seconds back from the time now
// to half an interval after it: the library takes the newest point at or
// before that, which is the one clicked though the run went on meanwhile
// (or the point lies a run's length off the even spacing).
let keptShown = '';
let modelNow = 0;
function keptTimes(count, oldest, newest) {
  const times = [];
  for (let i = 0; i < count; i++) times.push(count === 1 ? oldest : oldest + (i * (newest - oldest)) / (count - 1));
  return times;
}
function showKept(now, count, oldest, newest) {
  modelNow = now;
  const track = $('keptTrack');
  const key = [count, oldest, newest].join(' ');
  if (key !== keptShown) {
    keptShown = key;
    track.querySelectorAll('button.point').forEach((point) => point.remove());
    const acts = !$('goBack').disabled;
    const half = count > 1 ? (newest - oldest) / (count - 1) / 2 : 0;
    keptTimes(count, oldest, newest).forEach((t, i) => {
      const point = document.createElement('button');
      point.type = 'button';
      point.className = 'point';
      point.dataset.time = String(t);
      point.title = 't = ' + Number(t.toPrecision(12)) + ' s: go back to it';
      point.disabled = !acts;
      point.addEventListener('click', () => {
        // A point less than half an interval old, or the only one, is named by its index (-1: the newest).
        const seconds = modelNow - t - half;
        goBack(count > 1 && seconds > 0 ? seconds : i - count,
          'went back to the point kept at t = ' + Number(t.toPrecision(12)) + ' s');
      });
      track.append(point);
    });
    const at = (t) => Number(t.toPrecision(12));
    $('keptSays').textContent = count === 0 ? 'none kept'
      : count + ' kept, t = ' + at(oldest) + (count > 1 ? ' to ' + at(newest) : '') + ' s';
  }
  // From the oldest (at the left) to the time now (at the right).
  const span = Math.max(now, newest) - oldest;
  for (const point of track.querySelectorAll('button.point')) {
    const t = Number(point.dataset.time);
    point.style.left = (span > 0 ? (100 * (t - oldest)) / span : 100) + '%';
  }
}

// A change of the backtrack control is the request; 0 after it lets the same be asked again.
async function goBack(value, done) {
  const backtrack = trainingChannel('backtrack');
  const reply = await post('/api/write', { channel: backtrack.number, value });
  await post('/api/write', { channel: backtrack.number, value: 0 });
  say('trainingState', reply.ok, reply.ok ? done : (reply.body.reason || reply.body.error));
}
function say(id, ok, text) {
  $(id).className = ok ? 'accepted' : 'refused';
  $(id).textContent = text;
}

// Save, restore, start from and delete through the library's controls; the
// answer is the library's own line from the log, in plain words.
async function snapshotAction(action, number, name) {
  const body = { action, number };
  if (name) body.name = name;
  const reply = await post('/api/snapshot', body);
  const text = reply.body.message || reply.body.error || ('HTTP ' + reply.status);
  return { ok: reply.ok && reply.body.ok !== false, text };
}

function setupTraining() {
  const freeze = trainingChannel('freeze');
  const save = trainingChannel('save');
  const restore = trainingChannel('restore');
  const backtrack = trainingChannel('backtrack');
  if (!freeze && !save && !restore) return;
  $('training').hidden = false;
  $('snapshots').hidden = false;
  $('freeze').hidden = !freeze;
  $('save').hidden = !save;
  $('restore').hidden = !restore;
  $('goBack').hidden = !backtrack;
  $('backLabel').hidden = !backtrack;
  $('timeline').hidden = keptChannels().length === 0;
  $('goBack').addEventListener('click', () => {
    const seconds = Number($('backSeconds').value);
    if (!(seconds > 0)) {
      say('trainingState', false, 'going back needs a number of seconds above 0');
      return;
    }
    goBack(seconds, 'went back ' + seconds + ' s or more, to the newest point kept');
  });
  $('freeze').addEventListener('click', async () => {
    const reply = await post('/api/write', { channel: freeze.number, value: $('freeze').textContent === 'Freeze' });
    say('trainingState', reply.ok, reply.ok ? '' : (reply.body.reason || reply.body.error));
  });
  const act = async (action) => {
    const number = Number($('snapshot').value);
    say('trainingState', true, '…');
    const result = await snapshotAction(action, number, action === 'save' ? $('snapshotName').value.trim() : '');
    say('trainingState', result.ok, result.text);
    loadSnapshots();
  };
  $('save').addEventListener('click', () => act('save'));
  $('restore').addEventListener('click', () => act('restore'));
  $('snapshotsRefresh').addEventListener('click', loadSnapshots);
  loadSnapshots();
  setInterval(loadSnapshots, 10000);
}

function sizeText(bytes) {
  return bytes < 10240 ? bytes + ' B' : (bytes / 1024).toFixed(bytes < 1048576 ? 0 : 1) + ' KiB';
}

async function loadSnapshots() {
  let list;
  try {
    const response = await fetch(withToken('/api/snapshots'));
    if (!response.ok) return;
    list = await response.json();
  } catch (e) { return; }
  const body = $('snapshotRows');
  body.textContent = '';
  if (list.snapshots.length === 0) {
    const row = body.insertRow();
    const cell = row.insertCell();
    cell.colSpan = 6;
    cell.textContent = 'No snapshots in the working folder yet.';
  }
  for (const snapshot of list.snapshots) {
    const row = body.insertRow();
    row.dataset.number = snapshot.number;
    const taken = new Date(snapshot.savedAt * 1000);
    const cells = [snapshot.number, snapshot.name,
      snapshot.modelTime === null ? 'unreadable' : 't = ' + Number(snapshot.modelTime.toPrecision(12)) + ' s',
      // Today's by the clock alone; the date and time in full as its tooltip.
      taken.toDateString() === new Date().toDateString() ? taken.toLocaleTimeString() : taken.toLocaleString(),
      sizeText(snapshot.bytes)];
    for (const content of cells) row.insertCell().textContent = content;
    row.cells[2].className = 'modelTime';
    row.cells[3].className = 'taken';
    row.cells[3].title = taken.toString();
    const actions = row.insertCell();
    actions.className = 'actions';
    const button = (text, action, title) => {
      const b = document.createElement('button');
      b.type = 'button';
      b.textContent = text;
      b.title = title;
      b.className = 'act' + (action === 'delete' ? '' : ' restoring');
      b.dataset.action = action;
      b.disabled = ended() || (runState === 'ended' && action === 'delete');
      b.addEventListener('click', async () => {
        if (action === 'delete' && !window.confirm('Delete snapshot ' + snapshot.number + '?')) return;
        if (action === 'start' && !window.confirm('Start the session again from snapshot ' + snapshot.number + '?')) return;
        say('snapshotsState', true, '…');
        const result = await snapshotAction(action, snapshot.number);
        say('snapshotsState', result.ok, result.text);
        if (result.ok && action === 'start') { history.length = 0; lastTime = -Infinity; restartChart(); }
        loadSnapshots();
      });
      actions.append(b);
    };
    if (list.restore) button('Restore', 'restore', 'go on from this snapshot');
    if (list.restore) button('Start from', 'start', 'start the session from this snapshot: the trends start afresh');
    button('Delete', 'delete', 'delete the snapshot file');
  }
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
  const list = await response.json();
  channels = list.channels;
  const grouped = channels.every((channel) => Number.isInteger(channel.group));
  groups = grouped && list.groups ? list.groups : [];
  for (const channel of channels) byNumber.set(channel.number, channel);
  buildTable();
  setupTraining();
  $('csv').href = withToken('/api/table.csv');
  $('mat').href = withToken('/api/dsres.mat');
  $('filter').addEventListener('input', () => { clearTimeout(start.filterTimer); start.filterTimer = setTimeout(restream, 250); });
  $('pause').addEventListener('click', () => control({ action: 'pause' }));
  $('go').addEventListener('click', () => control({ action: 'go' }));
  $('step').addEventListener('click', () => control({ action: 'step' }));
  $('stop').addEventListener('click', stopRun);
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
