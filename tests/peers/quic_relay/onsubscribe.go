package main

import (
	"bytes"
	"context"
	"encoding/base64"
	"time"

	quic "github.com/lucas-clemente/quic-go"
)

// on_subscribe: the next connection whose client subscribes gets `b64` on a one-way stream at
// once, before the test could react to the subscribe line (a book that is there before the
// client's consumers, or its window, are ready for it).
func (r *relay) setOnSubscribe(c command) {
	data, _ := base64.StdEncoding.DecodeString(c.B64)
	r.mu.Lock()
	r.onSubscribe = data
	r.mu.Unlock()
	emit(map[string]any{"event": "ok"})
}

func (r *relay) sendOnSubscribe(n int, conn quic.Connection, line []byte) {
	if !bytes.Contains(line, []byte(`"subscribe"`)) {
		return
	}
	r.mu.Lock()
	data := r.onSubscribe
	r.onSubscribe = nil
	r.mu.Unlock()
	if data == nil {
		return
	}
	ok := false
	if s, err := conn.OpenUniStreamSync(context.Background()); err == nil {
		_, werr := s.Write(data)
		ok = werr == nil && s.Close() == nil
	}
	emit(map[string]any{"event": "sent_on_subscribe", "n": n, "ok": ok, "unix_ms": time.Now().UnixMilli()})
}
