// Scoreboard page script: keeps the display in step with the server (polling plus the live
// channel) and turns taps and keys into API requests. Everything stays inside this function.
(function () {
    'use strict';

    const CONFIG = {
        apiBase: window.location.protocol + '//' + window.location.host,
        wsBase: (window.location.protocol === 'https:' ? 'wss:' : 'ws:') + '//' + window.location.host,
        pollInterval: 2000,
        reconnectInterval: 5000,
        maxReconnectAttempts: 20,
    };

    // How long a tap on a panel waits for a second click before it scores. A double-click closes
    // the round and must not score on the way; 300 ms is the double-tap timeout of touch screens.
    const DOUBLE_CLICK_WAIT = 300;

    let dom = {};
    let pollingTimer = null;
    let ws = null;
    let wsReconnectAttempts = 0;

    function initDom() {
        const byId = (id) => document.getElementById(id);
        dom = {
            redScore: byId('red-score'),
            greenScore: byId('green-score'),
            roundDisplay: byId('round-display'),
            redPoints: byId('red-points'),
            greenPoints: byId('green-points'),
            resetBtn: byId('reset-btn'),
            confirmDialog: byId('confirm-dialog'),
            confirmReset: byId('confirm-reset'),
            cancelReset: byId('cancel-reset'),
            fullscreenToggle: byId('fullscreen-toggle'),
            statusDot: byId('status-dot'),
            statusText: byId('status-text'),
            errorBanner: byId('error-banner'),
            loadingOverlay: byId('loading-overlay'),
            redPanel: byId('red-panel'),
            greenPanel: byId('green-panel'),
        };
    }

    // ---- Requests ----

    // Resolves with the parsed answer; rejects with "HTTP <status>" or the browser's own error.
    async function request(method, path) {
        const response = await fetch(CONFIG.apiBase + path, { method: method });
        if (!response.ok) {
            throw new Error('HTTP ' + response.status);
        }
        return response.json();
    }

    async function fetchState() {
        try {
            const state = await request('GET', '/api/state');
            updateConnectionStatus(true, '');
            return state;
        } catch (err) {
            updateConnectionStatus(false, err.message);
            return null;
        }
    }

    // The answer is not used: the display follows only the state documents.
    async function postChange(path, failText) {
        try {
            await request('POST', path);
        } catch (err) {
            updateConnectionStatus(false, err.message);
            console.error(failText, err);
        }
    }

    function postScore(team) {
        return postChange('/api/score?team=' + team, 'Score update failed:');
    }

    function postNext() {
        return postChange('/api/next', 'Next round failed:');
    }

    function postReset() {
        return postChange('/api/reset', 'Reset failed:');
    }

    // ---- Display ----

    async function poll() {
        const state = await fetchState();
        if (state) {
            updateUI(state);
        }
    }

    function startPolling() {
        stopPolling();
        pollingTimer = setInterval(poll, CONFIG.pollInterval);
    }

    function stopPolling() {
        if (pollingTimer !== null) {
            clearInterval(pollingTimer);
            pollingTimer = null;
        }
    }

    // A state equal to what is shown touches nothing, so the regular poll costs no page work.
    function updateUI(state) {
        const red = state.red_score ?? 0;
        const green = state.green_score ?? 0;
        const round = state.current_round ?? 0;
        const finished = state.rounds ? state.rounds.length : 0;
        const roundText = 'Runde ' + round + ' von ' + finished;

        if (dom.redScore.textContent === String(red) &&
            dom.greenScore.textContent === String(green) &&
            dom.roundDisplay.textContent === roundText) {
            return;
        }
        updateScore(dom.redScore, red, 'flash-red');
        updateScore(dom.greenScore, green, 'flash-green');
        dom.redPoints.textContent = 'Punkte: ' + red;
        dom.greenPoints.textContent = 'Punkte: ' + green;
        dom.roundDisplay.textContent = roundText;
    }

    function updateScore(element, value, flashClass) {
        const text = String(value);
        if (element.textContent === text) {
            return;
        }
        element.textContent = text;
        // Reading the width forces a layout, so the animation restarts even if the class was just there.
        element.classList.remove(flashClass);
        void element.offsetWidth;
        element.classList.add(flashClass);
        setTimeout(() => element.classList.remove(flashClass), 400);
    }

    // Writes only what differs, so a repeated success leaves the page untouched.
    function updateConnectionStatus(connected, errorText) {
        dom.statusDot.classList.toggle('connected', connected);
        dom.statusDot.classList.toggle('disconnected', !connected);
        const text = connected ? 'Verbunden' : (errorText || 'Getrennt');
        if (dom.statusText.textContent !== text) {
            dom.statusText.textContent = text;
        }
        if (connected && !dom.errorBanner.classList.contains('hidden')) {
            dom.errorBanner.classList.add('hidden');
        }
    }

    function showLoading() {
        dom.loadingOverlay.classList.remove('hidden');
    }

    function hideLoading() {
        dom.loadingOverlay.classList.add('hidden');
    }

    // ---- Live channel ----

    function connectWebSocket() {
        if (ws && (ws.readyState === WebSocket.OPEN || ws.readyState === WebSocket.CONNECTING)) {
            return;
        }
        const url = CONFIG.wsBase + '/ws';
        console.log('[ws] Verbinden mit', url);
        ws = new WebSocket(url);

        ws.onopen = () => {
            wsReconnectAttempts = 0;
            updateConnectionStatus(true, '');
            console.log('[ws] Verbindung geöffnet');
        };

        ws.onmessage = (event) => {
            try {
                updateUI(JSON.parse(event.data));
            } catch (err) {
                console.error('[ws] Fehler beim Verarbeiten:', err);
            }
        };

        ws.onclose = (event) => {
            console.log('[ws] Verbindung geschlossen:', event.code);
            updateConnectionStatus(false, 'Verbindung beendet');
            if (wsReconnectAttempts < CONFIG.maxReconnectAttempts) {
                wsReconnectAttempts++;
                console.log('[ws] Erneuter Verbindungsversuch in ' + CONFIG.reconnectInterval / 1000 + 's (' +
                    wsReconnectAttempts + '/' + CONFIG.maxReconnectAttempts + ')');
                setTimeout(connectWebSocket, CONFIG.reconnectInterval);
            } else {
                console.error('[ws] Maximale Wiederverbindungsversuche erreicht');
            }
        };

        // The close that follows an error drives the retry.
        ws.onerror = (event) => {
            console.error('[ws] Fehler:', event);
        };
    }

    // ---- Reset dialog ----

    function showResetConfirm() {
        dom.confirmDialog.classList.remove('hidden');
    }

    function hideResetConfirm() {
        dom.confirmDialog.classList.add('hidden');
    }

    function executeReset() {
        hideResetConfirm();
        postReset().then(poll);
    }

    // ---- Full screen ----

    function toggleFullscreen() {
        if (!document.fullscreenElement) {
            // Wrapped so that a browser without the call reports like one that refuses.
            Promise.resolve()
                .then(() => document.documentElement.requestFullscreen())
                .catch((err) => console.error('[fullscreen] Fehler:', err));
        } else {
            document.exitFullscreen().catch((err) => console.error('[fullscreen] Fehler:', err));
        }
    }

    function updateFullscreenButton() {
        const full = document.fullscreenElement || document.webkitFullscreenElement;
        dom.fullscreenToggle.title = full ? 'Vollbild verlassen (F11)' : 'Vollbild (F11)';
    }

    // ---- Inputs ----

    // A single click scores once no second click has followed within DOUBLE_CLICK_WAIT; the clicks of
    // a double-click score nothing and the double-click closes the round.
    function bindPanel(panel, team) {
        let pendingScore = null;
        panel.addEventListener('click', (event) => {
            // detail counts the clicks of one double-click; 0 for a click not made by a pointer.
            if (event.detail > 1) {
                clearTimeout(pendingScore);
                return;
            }
            pendingScore = setTimeout(() => postScore(team), DOUBLE_CLICK_WAIT);
        });
        panel.addEventListener('dblclick', (event) => {
            event.preventDefault();
            event.stopPropagation();
            postNext();
        });
    }

    // Only the upper-case values count: typed with Shift or Caps Lock.
    const keyActions = new Map([
        ['R', () => postScore('red')],
        ['G', () => postScore('green')],
        ['N', () => postNext()],
    ]);

    function bindInputs() {
        bindPanel(dom.redPanel, 'red');
        bindPanel(dom.greenPanel, 'green');

        document.addEventListener('keydown', (event) => {
            const action = keyActions.get(event.key);
            if (!action) {
                return;
            }
            event.preventDefault();
            action();
        });

        dom.resetBtn.addEventListener('click', showResetConfirm);
        dom.cancelReset.addEventListener('click', hideResetConfirm);
        dom.confirmDialog.addEventListener('click', (event) => {
            if (event.target === dom.confirmDialog) {
                hideResetConfirm();
            }
        });
        dom.confirmReset.addEventListener('click', executeReset);

        dom.fullscreenToggle.addEventListener('click', toggleFullscreen);
        document.addEventListener('fullscreenchange', updateFullscreenButton);
        document.addEventListener('webkitfullscreenchange', updateFullscreenButton);
    }

    // ---- Start-up ----

    function init() {
        initDom();
        showLoading();
        poll().then(hideLoading);
        startPolling();
        connectWebSocket();
        bindInputs();
    }

    init();
})();
