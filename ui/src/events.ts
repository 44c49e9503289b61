// The live event stream over the WebSocket route (the Server-Sent Events route admits
// only two streams per host, which a few open tabs would use up). The stream
// reconnects with a growing pause while the server is away.

export interface IndexEvent {
  reason: string;
  paths?: string[] | null;
}

export function connectEvents(onEvent: (name: string, data: unknown) => void, onState: (up: boolean) => void): () => void {
  let ws: WebSocket | null = null;
  let pause = 500;
  let closed = false;
  let timer: ReturnType<typeof setTimeout> | undefined;

  const open = () => {
    const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
    ws = new WebSocket(`${scheme}//${location.host}/api/v1/events/ws`);
    ws.onopen = () => {
      pause = 500;
      onState(true);
    };
    ws.onmessage = (m) => {
      try {
        const msg = JSON.parse(String(m.data)) as { event: string; data: unknown };
        onEvent(msg.event, msg.data);
      } catch {
        // A message that is not an event is not ours to act on.
      }
    };
    ws.onclose = () => {
      onState(false);
      if (closed) return;
      timer = setTimeout(open, pause);
      pause = Math.min(pause * 2, 10000);
    };
  };
  open();
  return () => {
    closed = true;
    clearTimeout(timer);
    ws?.close();
  };
}
