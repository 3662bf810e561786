// The anchor of the live-channel benchmark: a broadcast server built the usual Node.js way, with
// node's http server and npm's ws. POST /api/score?team=red|green changes the state and sends its
// JSON to every open WebSocket on /ws; GET /api/state returns it.
// Usage: node anchor.js PORT   (0: any; the port is printed as "listening on PORT" on stderr)
'use strict';
const http = require('http');
const { WebSocketServer, WebSocket } = require('ws');

const state = { current_round: 1, green_score: 0, red_score: 0, rounds: [] };

const server = http.createServer((req, res) => {
  const url = new URL(req.url, 'http://anchor');
  if (url.pathname === '/api/state' && req.method === 'GET') {
    res.setHeader('Content-Type', 'application/json');
    res.end(JSON.stringify(state) + '\n');
    return;
  }
  if (url.pathname === '/api/score' && req.method === 'POST') {
    const team = (url.searchParams.get('team') || '').toLowerCase();
    if (team === 'red' || team === 'rot') state.red_score++;
    else if (team === 'green' || team === 'gruen') state.green_score++;
    else {
      res.statusCode = 400;
      res.end('{"error":"invalid team. use red or green"}\n');
      return;
    }
    const doc = JSON.stringify(state);
    wss.clients.forEach((client) => {
      if (client.readyState === WebSocket.OPEN) client.send(doc);
    });
    res.end(JSON.stringify({ status: 'ok', team: team.startsWith('r') ? 'rot' : 'gruen', score: team.startsWith('r') ? state.red_score : state.green_score }));
    return;
  }
  res.statusCode = 404;
  res.end();
});

const wss = new WebSocketServer({ server, path: '/ws' });

server.listen(Number(process.argv[2] || 0), '127.0.0.1', () => {
  console.error(`listening on ${server.address().port}`);
});
