// The WebSocket server the client WebSocket's tests dial: listens on 127.0.0.1 on a
// port of the system's choice, prints it on one line, and serves one behaviour per path.
// Ends when its standard input closes.
import { WebSocketServer } from 'ws';

let lastClose = 'none';
const wss = new WebSocketServer({ host: '127.0.0.1', port: 0, maxPayload: 64 << 20 });

wss.on('connection', (ws, req) => {
  const path = new URL(req.url, 'http://x').pathname;
  ws.on('close', (code) => { lastClose = String(code); });
  ws.on('error', () => {});
  switch (path) {
    case '/echo':
      // Echoes each message as it came (text or binary); proves the client's frames are
      // masked and sized right, since ws refuses anything else.
      ws.on('message', (data, isBinary) => ws.send(data, { binary: isBinary }));
      break;
    case '/headers':
      ws.send(JSON.stringify({ token: req.headers['x-token'] || '', host: req.headers.host }));
      break;
    case '/fragments':
      // One text message in three frames, then one binary message in two.
      ws.send('frag', { fin: false });
      ws.send('mented ', { fin: false });
      ws.send('text', { fin: true });
      ws.send(Buffer.from([0, 1, 2]), { binary: true, fin: false });
      ws.send(Buffer.from([255]), { binary: true, fin: true });
      break;
    case '/ping':
      // A ping first; the client's pong is reported back as text.
      ws.on('pong', (data) => ws.send('pong:' + data.toString()));
      ws.ping('are-you-there');
      break;
    case '/close':
      ws.close(4001, 'bye');
      break;
    case '/big':
      ws.send('x'.repeat(2 << 20));
      break;
    case '/lastclose':
      // Late enough for the previous connection's close to have been taken in.
      setTimeout(() => ws.send(lastClose), 200);
      break;
    default:
      ws.close(1008, 'unknown path');
  }
});

wss.on('listening', () => {
  process.stdout.write(String(wss.address().port) + '\n');
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
