package main

import (
	"context"
	"encoding/base64"
	"encoding/binary"
	"sync"
	"time"
)

// How long a batch of streams may wait for stream credit before it reports what it got.
const streamsWait = 15 * time.Second

// Sends c.Count one-way streams, each carrying the bytes of c.B64: one after another
// ("streams": each stream is opened once the last is written and closed) or all opened at once
// ("streams_at_once"). When SeqAt > 0 the streams carry the sequence numbers StartSeq,
// StartSeq+1, ... at that offset. Reports how many streams were written in full. A client that
// has read a stream's message may stop it before our FIN goes out, which fails the Close: the
// message was delivered all the same, so that counts as written.
func (r *relay) streams(c command) {
	data, _ := base64.StdEncoding.DecodeString(c.B64)
	conn := r.conn()
	ctx, cancel := context.WithTimeout(context.Background(), streamsWait)
	defer cancel()
	payload := func(i int) []byte {
		if c.SeqAt <= 0 || c.SeqAt+8 > len(data) {
			return data
		}
		b := append([]byte(nil), data...)
		binary.BigEndian.PutUint64(b[c.SeqAt:], c.StartSeq+uint64(i))
		return b
	}
	// opened: the stream got credit; written: its bytes were all taken.
	send := func(i int) (opened, written bool) {
		s, err := conn.OpenUniStreamSync(ctx)
		if err != nil {
			return false, false
		}
		_, werr := s.Write(payload(i))
		s.Close()
		return true, werr == nil
	}
	sent := 0
	start := time.Now()
	if conn != nil && c.Cmd == "streams" {
		for i := 0; i < c.Count; i++ {
			opened, written := send(i)
			if !opened {
				break
			}
			if written {
				sent++
			}
		}
	} else if conn != nil {
		var mu sync.Mutex
		var wg sync.WaitGroup
		for i := 0; i < c.Count; i++ {
			wg.Add(1)
			go func(i int) {
				defer wg.Done()
				if _, written := send(i); written {
					mu.Lock()
					sent++
					mu.Unlock()
				}
			}(i)
		}
		wg.Wait()
	}
	emit(map[string]any{"event": "sent", "count": sent, "seconds": time.Since(start).Seconds()})
}
