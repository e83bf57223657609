// The page: the report embedded above it, drawn with d3-flame-graph and
// uPlot. Every name comes from the program and is inserted as text only.
(function () {
  'use strict';
  var data = JSON.parse(document.getElementById('kestro-report').textContent);
  var rep = data.report, TOP = 25, TRANSITION_MS = 250;

  // Control characters (bytes that were not UTF-8 arrive as U+0080..U+00FF)
  // shown as \xNN, as the table report shows them.
  function shown(s) {
    return String(s).replace(/[\u0000-\u001f\u007f-\u009f]/g, function (c) {
      return '\\x' + c.charCodeAt(0).toString(16).padStart(2, '0');
    });
  }
  function el(tag, cls, text) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = shown(text);
    return e;
  }
  function num(n) { return n == null ? '-' : Number(n).toLocaleString('en-US'); }
  // A site's live blocks at exit by kind (--leak-kinds), the kinds that hold any.
  var KINDS = ['lost', 'indirect', 'reachable'];
  function kindText(s) {
    if (!s.kinds) return '';
    return KINDS.filter(function (k) { return s.kinds[k].blocks > 0; }).map(function (k) {
      var n = s.kinds[k];
      return k + ' ' + num(n.bytes) + ' bytes in ' + num(n.blocks) + (n.blocks === 1 ? ' block' : ' blocks');
    }).join(', ');
  }
  function bytes(n) {
    var units = ['B', 'KiB', 'MiB', 'GiB', 'TiB'], i = 0, v = Number(n);
    while (v >= 1024 && i < units.length - 1) v /= 1024, i++;
    return (i ? v.toFixed(v < 10 ? 2 : v < 100 ? 1 : 0) : String(v)) + ' ' + units[i];
  }
  function basename(p) { var i = p.lastIndexOf('/'); return i < 0 ? p : p.slice(i + 1); }

  // A frame as a flame graph names it, and as a table spells it out.
  function frameName(f) {
    if (f.function != null) return f.function;
    if (!f.object) return '(other)';
    return basename(f.object) + '+0x' + f.offset.toString(16);
  }
  function frameWhere(f) {
    var s = frameName(f);
    if (f.function != null && f.object) s += (f.inlined ? '' : '+0x' + f.offset.toString(16)) + ' (' + f.object + ')';
    if (f.file) s += ' at ' + f.file + ':' + f.line;
    return s;
  }

  // Requested sizes by power of two, keyed by each bucket's smallest size:
  // a bar per bucket from the smallest to the largest used, empty ones flat.
  function sizeHist(sizes) {
    var span = el('span', 'hist'), keys = Object.keys(sizes || {});
    if (!keys.length) { span.textContent = '-'; return span; }
    function bucket(k) { return k === '0' ? 0 : BigInt(k).toString(2).length; }
    var counts = new Map(), most = 0, lo = Infinity, hi = -1;
    keys.forEach(function (k) {
      var b = bucket(k), n = Number(sizes[k]);
      counts.set(b, n);
      most = Math.max(most, n), lo = Math.min(lo, b), hi = Math.max(hi, b);
    });
    for (var b = lo; b <= hi; b++) {
      var n = counts.get(b) || 0, low = b ? BigInt(2) ** BigInt(b - 1) : BigInt(0);
      var bar = el('span', n ? 'bar' : 'bar none');
      bar.style.height = (n ? Math.max(2, Math.round(18 * n / most)) : 0) + 'px';
      bar.title = (b ? '[' + low + ', ' + low * BigInt(2) + ')' : '0') + ' bytes: ' + num(n);
      span.appendChild(bar);
    }
    return span;
  }

  // A sampled run's estimated figures, marked ~ as its report marks them.
  var estimated = new Set((rep.sampled && rep.sampled.estimates) || []);
  function mark(label, name) { return estimated.has(name) ? '~' + label : label; }
  function shortSize(n) {
    var units = ['', 'K', 'M', 'G', 'T', 'P', 'E'], u = 0;
    while (n >= 1024 && n % 1024 === 0 && u < 6) n /= 1024, u++;
    return n + units[u];
  }

  var byIndex = new Map();
  rep.sites.forEach(function (s) { byIndex.set(s.site, s); });
  // Each part drawn on its own: one that fails says so and leaves the rest.
  function part(name, draw) {
    try {
      draw();
    } catch (e) {
      window.kestroErrors.push(name + ': ' + e);
      document.querySelector('header').appendChild(el('p', 'error', 'could not draw the ' + name + ': ' + e));
    }
  }

  part('summary', function () {
    var program = data.command.length ? data.command[0] : '?';
    document.title = shown('kestro-run: ' + basename(program) + ' (pid ' + rep.pid + ')');
    document.getElementById('title').textContent = shown('kestro-run: ' + basename(program));
    document.getElementById('command').textContent = shown(data.command.join(' '));
    var dl = document.getElementById('summary');
    function row(k, v) { dl.appendChild(el('dt', '', k)); dl.appendChild(el('dd', '', v)); }
    row('process', 'pid ' + rep.pid);
    row('live at exit', num(rep.live.bytes) + ' bytes (' + bytes(rep.live.bytes) + ') in ' + num(rep.live.blocks) + ' blocks');
    row('peak', rep.peak ? num(rep.peak.bytes) + ' bytes (' + bytes(rep.peak.bytes) + ') in ' + num(rep.peak.blocks) + ' blocks'
                         : 'not measured: run kestro-run with --track');
    row('call sites', num(rep.sites.length) + ', stacks of up to ' + rep.depth + ' frames');
    var tl = rep.timeline;
    if (tl.length) row('timeline', num(tl.length) + ' samples, ' + (tl[tl.length - 1][0] / 1000).toFixed(2) + ' s, every ' + rep.interval_ms + ' ms at the end');
    row('names from', rep.symbols || 'addresses only');
    if (rep.sizes) {
      dl.appendChild(el('dt', '', 'sizes requested'));
      var dd = el('dd', '', num(rep.temporary) + ' temporary (freed by their thread before it allocated or freed another) ');
      dd.appendChild(sizeHist(rep.sizes));
      dl.appendChild(dd);
    }
    if (rep.leak_kinds === 'known') {
      var all = { kinds: {} };
      KINDS.forEach(function (k) {
        all.kinds[k] = { bytes: 0, blocks: 0 };
        rep.sites.forEach(function (s) {
          if (s.kinds) all.kinds[k].bytes += s.kinds[k].bytes, all.kinds[k].blocks += s.kinds[k].blocks;
        });
      });
      row('leak kinds at exit', kindText(all) || 'no live blocks');
    } else if (rep.leak_kinds === 'unknown') {
      row('leak kinds at exit', 'unknown: the program ended without its exit handlers');
    }
    if (rep.cpu_seconds != null) row('CPU time', rep.cpu_seconds.toFixed(3) + ' s (the program, under kestro-run)');
    // Sites that found no room are one row: the figures are coarser than asked.
    // Sampled: the sites' figures are estimates, the totals above exact.
    if (rep.sampled) {
      var note = el('p', 'warning', 'estimates from a sample of one block per ' + shortSize(rep.sampled.mean_bytes) +
                    ' bytes on average: the figures marked ~ are estimates; the live bytes and blocks at exit are exact');
      note.id = 'sampled';
      document.querySelector('header').appendChild(note);
    }
    if (rep.shared) {
      var warn = el('p', 'warning', rep.shared.text);
      warn.id = 'shared';
      document.querySelector('header').appendChild(warn);
    }
  });

  // kestro-run --diff draws the growth between two runs: its summary says
  // so in place of one run's, which these figures are not.
  part('difference', function () {
    if (data.command[1] !== '--diff') return;
    var title = 'kestro-run: growth from ' + basename(data.command[2]) + ' to ' + basename(data.command[3]);
    document.title = shown(title);
    document.getElementById('title').textContent = shown(title);
    var dl = document.getElementById('summary');
    dl.textContent = '';
    function row(k, v) { dl.appendChild(el('dt', '', k)); dl.appendChild(el('dd', '', v)); }
    row('growth', num(rep.live.bytes) + ' live bytes (' + bytes(rep.live.bytes) + ') and ' + num(rep.live.blocks) +
        ' live blocks more at exit, at ' + num(rep.sites.length) + ' call sites');
    row('shown', 'what each site gained in live bytes, live blocks and allocations, with the second run\'s frames; ' +
        'sites that shrank are left out (the --diff table lists them)');
  });

  // Flame graph data: one tree per figure, outermost frame at the root,
  // siblings of the same name merged, values inclusive of the children.
  function tree(value, unit) {
    var root = { name: 'all', value: 0, where: 'all call sites', kids: new Map() };
    rep.sites.forEach(function (s) {
      var v = value(s);
      if (!v) return;
      var node = root, frames = s.frames.slice().reverse();
      root.value += v;
      if (!frames.length) frames = [null];
      frames.forEach(function (f) {
        var name = f ? frameName(f) : '(other)';
        var next = node.kids.get(name);
        if (!next) {
          next = { name: name, value: 0, where: f ? frameWhere(f) : '(other)', kids: new Map() };
          node.kids.set(name, next);
        }
        next.value += v;
        node = next;
      });
    });
    (function finish(n) {
      n.children = Array.from(n.kids.values());
      delete n.kids;
      n.children.forEach(finish);
      n.label = shown(n.where) + ': ' + num(n.value) + ' ' + unit +
                (root.value ? ' (' + (100 * n.value / root.value).toFixed(1) + '%)' : '');
    })(root);
    return root;
  }

  function flame(hostId, detailsId, resetId, value, unit, hue) {
    var host = document.getElementById(hostId);
    var root = tree(value, unit);
    host.textContent = '';
    if (!root.value) {
      host.appendChild(el('p', 'empty', 'nothing to show: no ' + unit));
      return;
    }
    var chart = flamegraph.default()
      .width(Math.max(320, host.clientWidth))
      .cellHeight(18)
      .transitionDuration(TRANSITION_MS)
      .minFrameSize(1)
      .sort(true)
      .title('')
      .getName(function (d) { return shown(d.data.name); })
      .label(function (d) { return d.data.label; })
      .setDetailsElement(document.getElementById(detailsId));
    if (hue) chart.setColorHue(hue);
    d3.select(host).datum(root).call(chart);
    document.getElementById(resetId).onclick = function () { chart.resetZoom(); };
  }
  // Live bytes at exit, or at the peak where --track measured it: a run
  // tracked for its peak opens there.
  part('flame graph of live bytes', function () {
    var exit = document.getElementById('bytes-at-exit'), peak = document.getElementById('bytes-at-peak');
    function draw() {
      if (peak.checked) flame('flame-bytes', 'details-bytes', 'reset-bytes', function (s) { return s.at_peak_bytes; }, 'bytes held at the peak', 'red');
      else flame('flame-bytes', 'details-bytes', 'reset-bytes', function (s) { return s.live_bytes; }, 'live bytes at exit', 'warm');
    }
    peak.disabled = !rep.peak;
    if (peak.disabled) peak.parentNode.title = 'needs kestro-run --track';
    if (rep.peak) peak.checked = true;
    exit.onchange = peak.onchange = draw;
    draw();
  });
  part('flame graph of allocations', function () {
    flame('flame-allocs', 'details-allocs', 'reset-allocs', function (s) { return s.allocs; }, 'allocations', 'aqua');
  });

  part('chart', function () {
    var host = document.getElementById('chart'), tl = rep.timeline;
    var note = document.getElementById('chart-note');
    if (!tl.length) {
      host.appendChild(el('p', 'empty', 'no timeline was recorded'));
      return;
    }
    var xs = tl.map(function (r) { return r[0] / 1000; });
    // A y axis as wide as its widest tick label: its title, drawn beyond
    // the axis, then never lies over the labels (live blocks run to seven
    // digits and more).
    function axisSize(u, values, i, cycle) {
      var axis = u.axes[i], ratio = window.devicePixelRatio || 1, widest = 0;
      if (cycle > 1) return axis._size;  // settled: uPlot asks again until sizes stop changing
      if (values) {
        u.ctx.font = axis.font[0];
        values.forEach(function (v) {
          if (v != null) widest = Math.max(widest, u.ctx.measureText(String(v)).width / ratio);
        });
      }
      return Math.ceil((axis.ticks.show ? axis.ticks.size : 0) + axis.gap + widest + 4);
    }
    chartTexts(host);
    var opts = {
      width: Math.max(320, host.clientWidth),
      height: 300,
      scales: { x: { time: false }, blocks: {} },
      hooks: { drawClear: [function () { chartBoxes.length = 0; }] },
      series: [
        { label: 'seconds', value: function (u, v) { return v == null ? '-' : v.toFixed(3) + ' s'; } },
        { label: 'live bytes', stroke: '#c0392b', fill: 'rgba(192, 57, 43, 0.12)', width: 1.5,
          value: function (u, v) { return v == null ? '-' : num(v) + ' (' + bytes(v) + ')'; } },
        { label: 'live blocks', stroke: '#2471a3', width: 1, scale: 'blocks',
          value: function (u, v) { return v == null ? '-' : num(v); } }
      ],
      axes: [
        { label: 'seconds since the start' },
        { label: 'live bytes', size: axisSize, values: function (u, ticks) { return ticks.map(bytes); } },
        { label: 'live blocks', side: 1, scale: 'blocks', size: axisSize, grid: { show: false } }
      ]
    };
    new uPlot(opts, [xs, tl.map(function (r) { return r[1]; }), tl.map(function (r) { return r[2]; })], host);
    var text = 'Sampled every ' + rep.interval_ms + ' ms (the interval doubles on long runs) by the program\'s own ' +
      'allocation calls, each at the time it was taken: a stretch without calls, where nothing changes, has none.';
    if (rep.peak) text += ' The exact peak, ' + num(rep.peak.bytes) + ' bytes, may fall between two samples.';
    note.textContent = text;
  });

  // For the page's own check: the box of each text the chart draws, in the
  // canvas's pixels, the boxes of the last drawing only.
  var chartBoxes = [];
  function chartTexts(host) {
    var proto = CanvasRenderingContext2D.prototype, fill = proto.fillText;
    proto.fillText = function (text, x, y) {
      if (this.canvas.closest && this.canvas.closest('#' + host.id)) {
        var m = this.measureText(text), t = this.getTransform();
        var xs = [x - m.actualBoundingBoxLeft, x + m.actualBoundingBoxRight];
        var ys = [y - m.actualBoundingBoxAscent, y + m.actualBoundingBoxDescent];
        var px = [], py = [];
        xs.forEach(function (a) {
          ys.forEach(function (b) {
            px.push(t.a * a + t.c * b + t.e);
            py.push(t.b * a + t.d * b + t.f);
          });
        });
        chartBoxes.push([String(text), Math.min.apply(null, px), Math.min.apply(null, py),
                         Math.max.apply(null, px), Math.max.apply(null, py)]);
      }
      return fill.apply(this, arguments);
    };
  }

  // A site's cell: where it allocates, and its whole stack below.
  // A stack the walk cut short says where and how to get the rest.
  function siteCell(s) {
    var td = el('td', 'site');
    if (s.frames.length <= 1) {
      td.textContent = shown(s.frames.length ? frameWhere(s.frames[0]) : '(other)');
    } else {
      // Headed by the frame that answers (past operator new and the
      // containers' growth), as the report's summaries are.
      var det = el('details'), ol = el('ol', 'frames');
      var a = s.summary_frame > 0 && s.summary_frame < s.frames.length ? s.summary_frame : 0;
      var head = frameWhere(s.frames[a]);
      if (a + 1 < s.frames.length) head += '  < ' + frameName(s.frames[a + 1]);
      if (a) head += '  (through ' + frameName(s.frames[0]) + ')';
      det.appendChild(el('summary', a ? 'answer' : '', head));
      s.frames.forEach(function (f, i) {
        var cls = (f.inlined ? 'inl' : '') + (a && i === a ? ' answer' : '');
        ol.appendChild(el('li', cls.trim(), (f.inlined ? 'inlined ' : '') + frameWhere(f)));
      });
      det.appendChild(ol);
      td.appendChild(det);
    }
    if (s.cut) td.appendChild(el('p', 'cut', s.cut.text));
    return td;
  }
  function table(hostId, rows, cols, empty) {
    var host = document.getElementById(hostId);
    if (!rows.length) {
      host.appendChild(el('p', 'empty', empty));
      return;
    }
    var t = el('table'), head = el('tr');
    cols.forEach(function (c) { head.appendChild(el('th', '', c[0])); });
    head.appendChild(el('th', 'site', 'call site (click for its stack)'));
    t.appendChild(head);
    rows.forEach(function (r) {
      var tr = el('tr');
      cols.forEach(function (c) {
        var v = c[1](r), td = el('td', 'num');
        if (v instanceof Node) td.appendChild(v);
        else td.textContent = num(v);
        tr.appendChild(td);
      });
      tr.appendChild(siteCell(r.of || r));
      t.appendChild(tr);
    });
    host.appendChild(t);
  }
  function field(k) { return function (s) { return s[k]; }; }
  function kindCell(s) { return el('span', '', kindText(s)); }
  function top(key) {
    return rep.sites.filter(function (s) { return s[key] > 0; })
      .sort(function (a, b) { return b[key] - a[key] || a.site - b.site; }).slice(0, TOP);
  }

  part('tables', function () {
    var peakCol = rep.peak ? [['peak bytes', field('peak_bytes')]] : [];
    var kindCol = rep.leak_kinds === 'known' ? [['kind at exit', kindCell]] : [];
    table('top-live', top('live_bytes'),
          [[mark('live bytes', 'sites.live_bytes'), field('live_bytes')],
           [mark('live blocks', 'sites.live_blocks'), field('live_blocks')], [mark('allocs', 'sites.allocs'), field('allocs')],
           [mark('frees', 'sites.frees'), field('frees')],
           [mark('requested', 'sites.requested_bytes'), field('requested_bytes')]].concat(peakCol, kindCol),
          'nothing was live at exit');
    table('top-allocs', top('allocs'),
          [[mark('allocs', 'sites.allocs'), field('allocs')], [mark('frees', 'sites.frees'), field('frees')],
           [mark('requested', 'sites.requested_bytes'), field('requested_bytes')],
           ['temporary', field('temporary')], ['sizes', function (s) { return sizeHist(s.sizes); }],
           [mark('live bytes', 'sites.live_bytes'), field('live_bytes')]].concat(peakCol),
          'no allocations');
    table('top-temporary', top('temporary'),
          [['temporary', field('temporary')], [mark('allocs', 'sites.allocs'), field('allocs')],
           [mark('requested', 'sites.requested_bytes'), field('requested_bytes')],
           ['sizes', function (s) { return sizeHist(s.sizes); }], [mark('live bytes', 'sites.live_bytes'), field('live_bytes')]],
          'no temporary allocations');
    var held = rep.peak ? rep.peak.consumers.filter(function (c) { return byIndex.has(c.site); }).slice(0, TOP)
      .map(function (c) { return { of: byIndex.get(c.site), bytes: c.bytes, blocks: c.blocks }; }) : [];
    table('top-peak', held,
          [['bytes at the peak', field('bytes')], ['blocks at the peak', field('blocks')],
           ['site\'s own peak', function (r) { return r.of.peak_bytes; }],
           [mark('live at exit', 'sites.live_bytes'), function (r) { return r.of.live_bytes; }]],
          rep.peak ? 'nothing was live at the peak' : 'the peak was not measured: run kestro-run with --track');
    var entries = document.getElementById('entries'), t = el('table'), head = el('tr');
    [['live bytes', 'live_bytes'], ['live blocks', 'live_blocks'], ['allocs', 'allocs'], ['frees', 'frees'],
     ['requested', 'requested_bytes'], ['calls', 'calls']].forEach(function (c) {
      head.appendChild(el('th', '', mark(c[0], 'entry_points.' + c[1])));
    });
    head.appendChild(el('th', 'site', 'entry point'));
    t.appendChild(head);
    rep.entry_points.forEach(function (e) {
      var tr = el('tr');
      [e.live_bytes, e.live_blocks, e.allocs, e.frees, e.requested_bytes, e.calls].forEach(function (v) { tr.appendChild(el('td', 'num', num(v))); });
      tr.appendChild(el('td', 'site', e.name));
      t.appendChild(tr);
    });
    entries.appendChild(t);
  });

  // The page's own check that it drew, read by the tests from the DOM once
  // the flame graphs' transitions are over.
  function size(node, key, out) {
    var r = node ? node.getBoundingClientRect() : { width: 0, height: 0 };
    out[key + '_width'] = Math.round(r.width);
    out[key + '_height'] = Math.round(r.height);
  }
  function checkFlame(hostId, key, out) {
    var host = document.getElementById(hostId);
    size(host.querySelector('svg'), key, out);
    var frames = 0, labels = 0;
    host.querySelectorAll('g.frame rect').forEach(function (r) { if (r.getBoundingClientRect().width > 0) frames++; });
    host.querySelectorAll('.d3-flame-graph-label').forEach(function (d) { if (d.textContent) labels++; });
    out[key + '_frames'] = frames;
    out[key + '_labels'] = labels;
  }
  var tries = 0;
  function check() {
    var out = {};
    try {
      checkFlame('flame-bytes', 'flame_bytes', out);
      out.flame_bytes_at = document.getElementById('bytes-at-peak').checked ? 'peak' : 'exit';
      checkFlame('flame-allocs', 'flame_allocs', out);
      var canvas = document.querySelector('#chart canvas');
      size(canvas, 'chart', out);
      var painted = 0;
      if (canvas && canvas.width && canvas.height) {
        var px = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
        for (var i = 3; i < px.length; i += 4) if (px[i]) painted++;
      }
      out.chart_painted = painted;
      out.chart_points = rep.timeline.length;
      out.chart_texts = chartBoxes.map(function (b) {
        return [b[0]].concat(b.slice(1).map(function (v) { return Math.round(v * 10) / 10; }));
      });
      var bars = 0;
      document.querySelectorAll('.hist .bar').forEach(function (b) { if (b.getBoundingClientRect().height > 0) bars++; });
      out.size_hists = document.querySelectorAll('.hist').length;
      out.size_bars = bars;
      var shared = document.getElementById('shared');
      out.shared_shown = shared && shared.textContent === rep.shared.text ? 1 : 0;
      out.sampled_shown = document.getElementById('sampled') ? 1 : 0;
      out.marked_columns = Array.prototype.filter.call(document.querySelectorAll('th'), function (th) {
        return th.textContent.charAt(0) === '~';
      }).length;
      out.cut_shown = document.querySelectorAll('td.site p.cut').length;
      out.answer_shown = document.querySelectorAll('td.site summary.answer').length;
    } catch (e) {
      window.kestroErrors.push('check: ' + e);
    }
    // A drawn graph (it has an svg) grows its frames and then its labels
    // in transitions, which a busy machine may not have begun yet: wait
    // for both a while.
    function growing(key) {
      return out[key + '_height'] > 0 && !(out[key + '_frames'] && out[key + '_labels']);
    }
    var waiting = growing('flame_bytes') || growing('flame_allocs');
    if (waiting && ++tries < 50) return setTimeout(check, 100);
    out.errors = window.kestroErrors;
    out.done = 1;
    document.getElementById('kestro-check').textContent = JSON.stringify(out);
  }
  setTimeout(check, 2 * TRANSITION_MS);
})();
