// The Strandway page: the library with live progress, additions, actions on
// records, playing finished files and the engine's settings. Everything shown
// from the server is put in as text, never as markup. The library is drawn as
// a list of fixed-height rows of which only those in view exist, so that a
// library of tens of thousands of records loads and scrolls at once.
"use strict";

(() => {
  const token = document.querySelector('meta[name="strandway-token"]').content;
  // The token stays in the page, not in the address bar or the history.
  if (location.search.includes("token=")) history.replaceState(null, "", "/");

  const $ = (id) => document.getElementById(id);
  const kOverscan = 6; // rows drawn beyond each edge of the view
  const kSpeedSamples = 300; // one a second: five minutes

  let order = []; // every record's id, as the server orders them
  const records = new Map(); // id -> record, as the server gave it
  let shown = []; // ids of the rows to show, in order
  const shownIndex = new Map(); // id -> its index in shown
  const drawn = new Map(); // id -> row element in the document
  const selected = new Set();
  const collapsed = new Set(); // lists whose entries are hidden
  let connected = false;
  let config = null; // the engine's configuration, as last heard
  let loadedOnce = false;
  const speeds = []; // total speed samples, oldest first

  window.strandwayStats = { libraryLoadedMs: null, records: 0 };

  async function api(method, path, body) {
    const init = { method, headers: { "X-Strandway-Token": token }, credentials: "same-origin" };
    if (body !== undefined) {
      init.headers["Content-Type"] = "application/json";
      init.body = JSON.stringify(body);
    }
    const response = await fetch(path, init);
    let data = null;
    try {
      data = await response.json();
    } catch (ignored) {
      // No JSON body: the status says it.
    }
    if (!response.ok) {
      throw new Error((data && data.error) || `The server answered ${response.status}.`);
    }
    return data;
  }

  function say(element, message, isError) {
    element.textContent = message;
    element.classList.toggle("error", Boolean(isError));
  }

  function formatBytes(bytes) {
    if (!bytes || bytes <= 0) return "";
    const units = ["B", "KiB", "MiB", "GiB", "TiB"];
    let value = bytes;
    let unit = 0;
    while (value >= 1024 && unit < units.length - 1) {
      value /= 1024;
      unit += 1;
    }
    return unit === 0 ? `${value} B` : `${value.toFixed(1)} ${units[unit]}`;
  }

  // "9.3 / 38.1 MiB" when both are in one unit, else both in full.
  function bytesOf(done, total) {
    const unit = (text) => text.slice(text.indexOf(" "));
    return unit(done) === unit(total) ? `${done.slice(0, done.indexOf(" "))} / ${total}` : `${done} / ${total}`;
  }

  function formatDuration(seconds) {
    if (seconds === null || seconds === undefined || !isFinite(seconds)) return "";
    const s = Math.round(seconds);
    const h = Math.floor(s / 3600);
    const m = Math.floor((s % 3600) / 60);
    const rest = String(s % 60).padStart(2, "0");
    return h > 0 ? `${h}:${String(m).padStart(2, "0")}:${rest}` : `${m}:${rest}`;
  }

  function element(tag, className, content) {
    const made = document.createElement(tag);
    if (className) made.className = className;
    if (content !== undefined) made.textContent = content;
    return made;
  }

  function titleOf(record) {
    return record.title || record.page || record.id;
  }

  function choiceTitle(choice) {
    if (choice === "mp3") return "Audio only, encoded to MP3";
    if (choice === "m4a") return "Audio only, the source's AAC kept in M4A";
    return `Video of at most ${choice.replace(/[^0-9]/g, "")} lines`;
  }

  // --- What the engine says -------------------------------------------------

  function showEngine(isConnected) {
    connected = isConnected;
    const status = $("engine");
    status.textContent = isConnected
      ? "Engine running"
      : "Engine not running: start it (strandway-engine), and this page follows on its own.";
    status.classList.toggle("up", isConnected);
    status.classList.toggle("down", !isConnected);
  }

  function formatName(name) {
    const lower = String(name || "").toLowerCase();
    return lower === "mp3" ? "Mp3" : lower === "m4a" ? "M4a" : "Mp4";
  }

  // A height cap as the menus offer it; another number of lines is added to
  // the menu, so that what the engine keeps is shown as it is.
  function showQuality(select, lines) {
    const value = String(lines > 0 ? lines : 0);
    if (![...select.options].some((option) => option.value === value)) {
      const option = element("option", "", `${value}p`);
      option.value = value;
      select.append(option);
    }
    select.value = value;
  }

  // The quality menu stands for the video: audio has none.
  function syncAddQuality() {
    const format = document.querySelector('input[name="add-format"]:checked').value;
    $("add-quality").disabled = format !== "Mp4";
  }

  function showConfig(newConfig) {
    if (!newConfig) return;
    config = newConfig;
    const folder = $("movie-folder");
    const max = $("max-downloads");
    const format = $("output-format");
    // What the user is typing is left alone.
    if (document.activeElement !== folder) folder.value = config.movie_folder;
    if (document.activeElement !== max) max.value = config.max_downloads;
    if (document.activeElement !== format) format.value = formatName(config.output_format);
    const quality = $("default-quality");
    if (document.activeElement !== quality) showQuality(quality, config.max_height);
    // The add box starts from the default choice.
    for (const input of document.querySelectorAll('input[name="add-format"]')) {
      input.checked = input.value === formatName(config.output_format);
    }
    showQuality($("add-quality"), config.max_height);
    syncAddQuality();
  }

  // --- Which rows are shown ------------------------------------------------

  function filterValue() {
    return document.querySelector('input[name="filter"]:checked').value;
  }

  function statusMatches(record, filter) {
    const status = record.status;
    switch (filter) {
      case "active":
        return ["DOWNLOADING", "PENDING", "RESOLVING"].includes(status);
      case "finished":
        return status === "FINISHED" || status === "CONVERTED";
      case "failed":
        return status === "ERRORS";
      default:
        return true;
    }
  }

  // A list is shown when one of its entries is, or, having none, when it
  // matches itself; the entries of a list whose title matches the search are
  // matched by their status alone. A collapsed list hides its entries.
  function computeShown() {
    const filter = filterValue();
    const search = $("search").value.trim().toLowerCase();
    const n = order.length;
    const titleOk = new Array(n);
    const stack = []; // [depth, title matched] of the lists above
    for (let i = 0; i < n; i += 1) {
      const record = records.get(order[i]);
      while (stack.length > 0 && stack[stack.length - 1][0] >= record.depth) stack.pop();
      const above = stack.length > 0 && stack[stack.length - 1][1];
      titleOk[i] = above || !search || titleOf(record).toLowerCase().includes(search);
      if (record.list) stack.push([record.depth, titleOk[i]]);
    }
    const keep = new Array(n).fill(false);
    const hasShownEntry = new Set();
    for (let i = n - 1; i >= 0; i -= 1) {
      const record = records.get(order[i]);
      if (record.list) {
        const empty = !record.entries || record.entries.total === 0;
        keep[i] =
          hasShownEntry.has(record.id) || (empty && titleOk[i] && statusMatches(record, filter));
      } else {
        keep[i] = titleOk[i] && statusMatches(record, filter);
      }
      if (keep[i] && record.parent) hasShownEntry.add(record.parent);
    }
    shown = [];
    shownIndex.clear();
    let hideBelow = Infinity; // the depth of the collapsed list being skipped
    for (let i = 0; i < n; i += 1) {
      const record = records.get(order[i]);
      if (record.depth > hideBelow) continue;
      hideBelow = Infinity;
      if (!keep[i]) continue;
      if (record.list && collapsed.has(record.id)) hideBelow = record.depth;
      shownIndex.set(record.id, shown.length);
      shown.push(record.id);
    }
    $("records-space").style.height = `${shown.length * rowHeight()}px`;
    $("empty").hidden = shown.length > 0;
    $("empty").textContent =
      order.length === 0 ? "The library is empty." : "No record matches what is chosen above.";
    const count = order.length === 1 ? "1 record" : `${order.length} records`;
    $("library-count").textContent = order.length > 0 ? `(${count})` : "";
  }

  // --- Drawing the rows in view --------------------------------------------

  let cachedRowHeight = 0;
  function rowHeight() {
    if (!cachedRowHeight) {
      const value = getComputedStyle($("records")).getPropertyValue("--row-height");
      cachedRowHeight = parseFloat(value) || 64;
    }
    return cachedRowHeight;
  }

  function actionButton(action, label, record) {
    const button = element("button", "", label);
    button.type = "button";
    button.dataset.action = action;
    button.setAttribute("aria-label", `${label}: ${titleOf(record)}`);
    return button;
  }

  function actionsFor(record) {
    const status = record.status;
    const actions = [];
    if (["STOP", "PAUSE", "PENDING"].includes(status)) actions.push(["start", "Start"]);
    if (["DOWNLOADING", "PENDING", "RESOLVING"].includes(status)) actions.push(["pause", "Pause"]);
    if (status === "ERRORS") actions.push(["refresh", "Retry"]);
    if (record.file) actions.push(["play", "Play"], ["open", "Folder"]);
    actions.push(["remove", "Remove"]);
    return actions;
  }

  function makeRow() {
    const row = element("div", "record");
    row.setAttribute("role", "listitem");
    const pick = element("input", "pick");
    pick.type = "checkbox";
    const toggle = element("button", "toggle");
    toggle.type = "button";
    const thumb = element("div", "thumb");
    const main = element("div", "main");
    const title = element("span", "title");
    const choice = element("span", "choice");
    const detail = element("span", "detail");
    main.append(title, choice, detail);
    const state = element("div", "state");
    const status = element("span", "status");
    const bar = element("progress");
    bar.max = 1;
    const percent = element("span", "percent");
    const figures = element("span", "figures");
    state.append(status, bar, percent, figures);
    const actions = element("div", "actions");
    row.append(pick, toggle, thumb, main, state, actions);
    row.parts = { pick, toggle, thumb, title, choice, detail, status, bar, percent, figures, actions };
    return row;
  }

  function fillRow(row, record) {
    const parts = row.parts;
    const title = titleOf(record);
    row.dataset.id = record.id;
    row.classList.toggle("list", record.list);
    row.classList.toggle("failed", record.status === "ERRORS");
    row.style.setProperty("--depth", record.depth);
    parts.pick.checked = selected.has(record.id);
    parts.pick.setAttribute("aria-label", `Select ${title}`);

    parts.toggle.hidden = !record.list;
    if (record.list) {
      const open = !collapsed.has(record.id);
      parts.toggle.textContent = open ? "▾" : "▸";
      parts.toggle.setAttribute("aria-expanded", String(open));
      parts.toggle.setAttribute("aria-label", `${open ? "Hide" : "Show"} the entries of ${title}`);
    }

    const thumbnail = record.thumbnail ? `/thumbnails/${encodeURIComponent(record.id)}` : "";
    if (parts.thumb.dataset.src !== thumbnail) {
      parts.thumb.dataset.src = thumbnail;
      parts.thumb.replaceChildren();
      if (thumbnail) {
        const image = element("img");
        image.alt = "";
        image.loading = "lazy";
        image.src = thumbnail;
        // A thumbnail the browser cannot show leaves the empty frame.
        image.addEventListener("error", () => image.remove());
        parts.thumb.append(image);
      }
    }

    parts.title.textContent = record.list ? `${title}/` : title;
    parts.title.title = title;
    parts.detail.replaceChildren();
    if (record.error) {
      parts.detail.append(element("span", "error", record.error));
      parts.detail.title = record.error;
    } else {
      const where = record.path || record.page || "";
      parts.detail.textContent = where;
      parts.detail.title = where;
    }

    // Converted into the audio asked for: finished, and says so.
    let status = record.status === "CONVERTED" ? "FINISHED (converted)" : record.status;
    if (record.list && record.entries && record.entries.total > 0) {
      status += ` ${record.entries.finished}/${record.entries.total}`;
    }
    parts.status.textContent = status;
    parts.choice.textContent = record.choice || "";
    parts.choice.hidden = !record.choice;
    if (record.choice) parts.choice.title = choiceTitle(record.choice);

    const hasFraction = !record.list && record.fraction !== null && record.fraction !== undefined;
    parts.bar.hidden = !hasFraction;
    if (hasFraction) {
      parts.bar.value = record.fraction;
      parts.bar.setAttribute("aria-label", `${title}: ${(record.fraction * 100).toFixed(1)}%`);
    }
    parts.percent.textContent = hasFraction ? `${(record.fraction * 100).toFixed(1)}%` : "";
    const figures = [];
    if (!record.list) {
      const done = formatBytes(record.bytes);
      const total = formatBytes(record.length);
      const ended = record.status === "FINISHED" || record.status === "CONVERTED";
      // A failed download shows what it has on disk, nothing included.
      const kept = done || (record.status === "ERRORS" ? "0 B" : "");
      if (total) figures.push(kept && !ended ? bytesOf(kept, total) : total);
      else if (done) figures.push(done);
    }
    if (record.status === "DOWNLOADING" && record.speed !== null && record.speed !== undefined) {
      figures.push(`${formatBytes(record.speed) || "0 B"}/s`);
      const eta = formatDuration(record.eta);
      if (eta) figures.push(`${eta} left`);
    }
    parts.figures.textContent = figures.join(" · ");

    const actions = actionsFor(record);
    const key = actions.map(([action]) => action).join(",") + `|${title}`;
    if (parts.actions.dataset.key !== key) {
      parts.actions.dataset.key = key;
      parts.actions.replaceChildren(...actions.map(([a, label]) => actionButton(a, label, record)));
      if (record.file) {
        const link = element("a", "download", "Save");
        link.href = `/files/${encodeURIComponent(record.id)}`;
        link.download = "";
        link.setAttribute("aria-label", `Save the file of ${title}`);
        parts.actions.append(link);
      }
    }
  }

  let drawPending = false;
  const dirty = new Set(); // ids whose drawn row is out of date
  function scheduleDraw() {
    if (drawPending) return;
    drawPending = true;
    requestAnimationFrame(() => {
      drawPending = false;
      draw();
    });
  }

  function draw() {
    const view = $("records");
    const height = rowHeight();
    const first = Math.max(0, Math.floor(view.scrollTop / height) - kOverscan);
    const last = Math.min(
      shown.length,
      Math.ceil((view.scrollTop + view.clientHeight) / height) + kOverscan,
    );
    const wanted = new Set(shown.slice(first, last));
    const spare = [];
    for (const [id, row] of drawn) {
      // The row holding the focus stays until the focus leaves it.
      const keep = records.has(id) && row.contains(document.activeElement);
      if (!wanted.has(id) && !keep) {
        drawn.delete(id);
        spare.push(row);
      }
    }
    for (let i = first; i < last; i += 1) {
      const id = shown[i];
      let row = drawn.get(id);
      if (!row) {
        row = spare.pop() || makeRow();
        drawn.set(id, row);
        fillRow(row, records.get(id));
        if (!row.isConnected) $("records-space").append(row);
      } else if (dirty.has(id)) {
        fillRow(row, records.get(id));
      }
      row.style.transform = `translateY(${i * height}px)`;
    }
    for (const row of spare) row.remove();
    dirty.clear();
  }

  function redrawAll() {
    computeShown();
    for (const id of drawn.keys()) dirty.add(id);
    draw();
  }

  // --- Loading and live changes ----------------------------------------------

  function showLibrary(list) {
    order = list.map((record) => record.id);
    records.clear();
    for (const record of list) records.set(record.id, record);
    for (const id of [...selected]) if (!records.has(id)) selected.delete(id);
    for (const id of [...collapsed]) if (!records.has(id)) collapsed.delete(id);
    redrawAll();
    showSelection();
    if (!loadedOnce) {
      loadedOnce = true;
      window.strandwayStats = { libraryLoadedMs: performance.now(), records: list.length };
    }
  }

  function showRecord(record) {
    const before = records.get(record.id);
    // A record not shown yet comes with the next reload of the library.
    if (!before) return scheduleReload();
    records.set(record.id, record);
    if (before.status !== record.status && filterValue() !== "all") {
      computeShown();
    }
    dirty.add(record.id);
    scheduleDraw();
    return undefined;
  }

  async function loadLibrary() {
    try {
      const data = await api("GET", "/api/library");
      showEngine(data.engine.connected);
      showConfig(data.config);
      showLibrary(data.records);
    } catch (error) {
      say($("action-message"), error.message, true);
    }
  }

  let reloadTimer = null;
  function scheduleReload() {
    if (reloadTimer !== null) return;
    reloadTimer = setTimeout(() => {
      reloadTimer = null;
      loadLibrary();
    }, 150);
  }

  function listen() {
    const events = new EventSource("/api/events");
    events.addEventListener("open", () => loadLibrary());
    events.addEventListener("engine", (event) => {
      const wasConnected = connected;
      showEngine(JSON.parse(event.data).connected);
      if (connected && !wasConnected) scheduleReload();
    });
    events.addEventListener("library", () => scheduleReload());
    events.addEventListener("record", (event) => showRecord(JSON.parse(event.data)));
    events.addEventListener("config", (event) => showConfig(JSON.parse(event.data)));
    events.addEventListener("error", () => {
      // The browser tries again on its own while the state is CONNECTING.
      if (events.readyState === EventSource.CLOSED) {
        $("engine").textContent = "strandway web is not answering: reload the page once it runs.";
        $("engine").className = "engine down";
      } else {
        $("engine").textContent = "strandway web is not answering: trying again…";
        $("engine").className = "engine down";
      }
    });
  }

  // --- The speed chart -------------------------------------------------------

  function sampleSpeed() {
    let total = 0;
    for (const record of records.values()) {
      if (!record.list && record.status === "DOWNLOADING" && record.speed) total += record.speed;
    }
    speeds.push(total);
    if (speeds.length > kSpeedSamples) speeds.shift();
    $("speed-now").textContent = `${formatBytes(total) || "0 B"}/s`;
    drawChart();
  }

  function drawChart() {
    const canvas = $("speed-chart");
    const context = canvas.getContext("2d");
    const { width, height } = canvas;
    context.clearRect(0, 0, width, height);
    const top = Math.max(1, ...speeds);
    const style = getComputedStyle(canvas);
    context.strokeStyle = style.color;
    context.fillStyle = style.getPropertyValue("--fill") || "#1565c044";
    context.beginPath();
    const step = width / (kSpeedSamples - 1);
    const x0 = width - (speeds.length - 1) * step;
    speeds.forEach((speed, i) => {
      const x = x0 + i * step;
      const y = height - 2 - (speed / top) * (height - 4);
      if (i === 0) context.moveTo(x, y);
      else context.lineTo(x, y);
    });
    context.stroke();
    context.lineTo(width, height);
    context.lineTo(x0, height);
    context.closePath();
    context.fill();
  }

  // --- Actions ---------------------------------------------------------------

  function askRemoval(count) {
    const dialog = $("remove-dialog");
    $("remove-what").textContent =
      count === 1 ? "Remove this record?" : `Remove these ${count} records?`;
    return new Promise((resolve) => {
      const answer = (value) => () => {
        dialog.close();
        resolve(value);
      };
      const handlers = [
        [$("remove-record"), answer({ files: false })],
        [$("remove-with-files"), answer({ files: true })],
        [$("remove-cancel"), answer(null)],
      ];
      for (const [button, handler] of handlers) button.addEventListener("click", handler, { once: true });
      dialog.addEventListener(
        "close",
        () => {
          for (const [button, handler] of handlers) button.removeEventListener("click", handler);
          resolve(null);
        },
        { once: true },
      );
      dialog.showModal();
      $("remove-cancel").focus();
    });
  }

  function play(record) {
    const dialog = $("player");
    const address = `/files/${encodeURIComponent(record.id)}`;
    $("player-title").textContent = titleOf(record);
    $("player-video").src = address;
    $("player-download").href = address;
    dialog.showModal();
  }

  $("player-close").addEventListener("click", () => $("player").close());
  $("player").addEventListener("close", () => {
    const video = $("player-video");
    video.pause();
    video.removeAttribute("src");
    video.load();
  });

  async function act(action, ids) {
    const message = $("action-message");
    if (ids.length === 0) return say(message, "Select records first.", true);
    if (action === "play") return play(records.get(ids[0]));
    const body = { ids };
    if (action === "remove") {
      const choice = await askRemoval(ids.length);
      if (!choice) return undefined;
      body.files = choice.files;
    }
    try {
      await api("POST", `/api/${action}`, body);
      const names = {
        start: "Start",
        pause: "Pause",
        refresh: "Retry",
        open: "Show in folder",
        remove: "Remove",
      };
      say(message, `${names[action]}: asked the engine for ${ids.length} record(s).`, false);
    } catch (error) {
      say(message, error.message, true);
    }
    return undefined;
  }

  function showSelection() {
    const count = [...selected].filter((id) => records.has(id)).length;
    $("selection-count").textContent = count > 0 ? `${count} selected` : "";
  }

  $("records").addEventListener("click", (event) => {
    const row = event.target.closest(".record");
    if (!row) return;
    const id = row.dataset.id;
    const button = event.target.closest("button");
    if (button && button.classList.contains("toggle")) {
      if (collapsed.has(id)) collapsed.delete(id);
      else collapsed.add(id);
      computeShown();
      dirty.add(id);
      draw();
      return;
    }
    if (button && button.dataset.action) act(button.dataset.action, [id]);
  });

  $("records").addEventListener("change", (event) => {
    if (!event.target.classList.contains("pick")) return;
    const id = event.target.closest(".record").dataset.id;
    if (event.target.checked) selected.add(id);
    else selected.delete(id);
    showSelection();
  });

  $("records").addEventListener("scroll", scheduleDraw, { passive: true });
  window.addEventListener("resize", () => {
    cachedRowHeight = 0;
    computeShown();
    scheduleDraw();
  });

  for (const button of $("toolbar").querySelectorAll("[data-action]")) {
    button.addEventListener("click", () =>
      act(
        button.dataset.action,
        [...selected].filter((id) => records.has(id)),
      ),
    );
  }

  $("select-all").addEventListener("change", (event) => {
    for (const id of shown) {
      if (event.target.checked) selected.add(id);
      else selected.delete(id);
    }
    for (const [id, row] of drawn) row.parts.pick.checked = selected.has(id);
    showSelection();
  });

  for (const input of document.querySelectorAll('input[name="filter"]')) {
    input.addEventListener("change", () => {
      $("records").scrollTop = 0;
      redrawAll();
    });
  }
  let searchTimer = null;
  $("search").addEventListener("input", () => {
    clearTimeout(searchTimer);
    searchTimer = setTimeout(() => {
      $("records").scrollTop = 0;
      redrawAll();
    }, 120);
  });

  // Sends an addition; the addresses the library has already are not added
  // but named, with an action that adds them anyway with the same choice.
  async function add(body) {
    const message = $("add-message");
    try {
      const data = await api("POST", "/api/add", body);
      $("add-addresses").value = "";
      const already = (data && data.already) || [];
      const lines = already.map((held) => `Already in the library: ${held.title} (${held.status})`);
      if (already.length === 0 || data.added > 0) {
        lines.unshift("Added: the downloads begin once their pages are read.");
      }
      say(message, lines.join("\n"), false);
      if (already.length > 0) {
        const again = element("button", "again", "Add again");
        again.type = "button";
        again.id = "add-again";
        again.setAttribute(
          "aria-label",
          already.length === 1 ? `Add ${already[0].title} again` : `Add these ${already.length} again`,
        );
        again.addEventListener("click", () => {
          // Once: a second click before the answer would add them twice.
          again.disabled = true;
          add({ ...body, addresses: already.map((held) => held.address), again: true });
        });
        message.append(" ", again);
      }
    } catch (error) {
      say(message, error.message, true);
    }
  }

  $("add-form").addEventListener("submit", (event) => {
    event.preventDefault();
    const format = document.querySelector('input[name="add-format"]:checked').value;
    const body = { addresses: $("add-addresses").value, format };
    if (format === "Mp4") body.max_height = Number($("add-quality").value);
    add(body);
  });

  // Links dropped anywhere on the page go into the box, to be added with the
  // format chosen there.
  function droppedAddresses(transfer) {
    const list = transfer.getData("text/uri-list");
    const text = list || transfer.getData("text/plain");
    return text
      .split(/\r?\n/)
      .map((line) => line.trim())
      .filter((line) => line && !line.startsWith("#"));
  }
  document.addEventListener("dragover", (event) => {
    const types = [...event.dataTransfer.types];
    if (types.includes("text/uri-list") || types.includes("text/plain")) event.preventDefault();
  });
  document.addEventListener("drop", (event) => {
    const addresses = droppedAddresses(event.dataTransfer);
    if (addresses.length === 0) return;
    event.preventDefault();
    const box = $("add-addresses");
    box.value = [box.value.trim(), ...addresses].filter(Boolean).join("\n");
    box.focus();
    say($("add-message"), `${addresses.length} address(es) dropped: choose the format and Add.`);
  });

  $("settings-form").addEventListener("submit", async (event) => {
    event.preventDefault();
    const message = $("settings-message");
    // Only what changed: an empty folder (the engine's own) stays as it is.
    const settings = {};
    const folder = $("movie-folder").value;
    const max = Number($("max-downloads").value);
    const format = $("output-format").value;
    const quality = Number($("default-quality").value);
    if (!config || folder !== config.movie_folder) settings.movie_folder = folder;
    if (!config || max !== config.max_downloads) settings.max_downloads = max;
    if (!config || format !== formatName(config.output_format)) settings.output_format = format;
    if (!config || quality !== Math.max(config.max_height || 0, 0)) settings.max_height = quality;
    if (Object.keys(settings).length === 0) return say(message, "Nothing changed.", false);
    try {
      await api("POST", "/api/settings", settings);
      say(message, "Saved.", false);
    } catch (error) {
      say(message, error.message, true);
    }
    return undefined;
  });

  for (const input of document.querySelectorAll('input[name="add-format"]')) {
    input.addEventListener("change", syncAddQuality);
  }
  syncAddQuality();

  setInterval(sampleSpeed, 1000);
  listen();
})();
