package main

// The book flood of the depth-road benchmark: depth updates over `rows` positions per side, as
// datagrams, as fast as quic-go takes them, for `seconds`. Each message is a depth update with
// a fixed layout; its last field, "size", carries the send time (Unix nanoseconds), so the
// receiver can time every update without a clock of the peer's.

import (
	"encoding/binary"
	"math"
	"sync"
	"sync/atomic"
	"time"
)

// Offsets of the varying values in bookFloodTemplate.
type bookFloodLayout struct {
	msg                                []byte
	seqAt, positionAt, sideAt, priceAt int
	exchangeAt, sizeAt                 int
}

func mpStr(b []byte, s string) []byte { return append(append(b, byte(0xa0|len(s))), s...) }

func bookFloodTemplate() bookFloodLayout {
	var l bookFloodLayout
	b := []byte{0x89}
	b = mpStr(b, "seq")
	l.seqAt = len(b) + 1
	b = append(b, 0xcf, 0, 0, 0, 0, 0, 0, 0, 0)
	b = mpStr(mpStr(b, "type"), "depth")
	b = mpStr(mpStr(b, "symbol"), "ABAT")
	b = mpStr(b, "position")
	l.positionAt = len(b) + 1
	b = append(b, 0xd2, 0, 0, 0, 0)
	b = mpStr(b, "operation")
	b = append(b, 0xd2, 0, 0, 0, 1) // update: sets the row
	b = mpStr(b, "side")
	l.sideAt = len(b) + 1
	b = mpStr(b, "bid")
	b = mpStr(b, "price")
	l.priceAt = len(b) + 1
	b = append(b, 0xcb, 0, 0, 0, 0, 0, 0, 0, 0)
	b = mpStr(b, "exchange")
	l.exchangeAt = len(b) + 1
	b = mpStr(b, "ARCA")
	b = mpStr(b, "size")
	l.sizeAt = len(b) + 1
	b = append(b, 0xd3, 0, 0, 0, 0, 0, 0, 0, 0)
	l.msg = b
	return l
}

var floodExchanges = []string{"ARCA", "NSDQ", "BATS", "EDGX"}

// bookFlood sends from c.Senders goroutines at once. quic-go's SendMessage returns only once
// its datagram has been packed, and packs one datagram per packet: a single sender leaves the
// packer idle while it builds the next message. The senders take turns in index order (each
// waits in SendMessage's queue behind the others), so sequence numbers leave almost always in
// order; a rare swap shows at the client as a logged gap.
func (r *relay) bookFlood(c command) {
	rows := c.Rows
	if rows <= 0 {
		rows = 2000
	}
	senders := c.Senders
	if senders <= 0 {
		senders = 1
	}
	conn := r.conn()
	var next, sent int64
	start := time.Now()
	deadline := start.Add(time.Duration(c.Seconds * float64(time.Second)))
	var wg sync.WaitGroup
	for g := 0; g < senders && conn != nil; g++ {
		wg.Add(1)
		go func() {
			defer wg.Done()
			l := bookFloodTemplate()
			for time.Now().Before(deadline) {
				i := int(atomic.AddInt64(&next, 1) - 1)
				m := l.msg
				side := i % 2
				pos := (i / 2) % rows
				// 400 price levels a side, five rows on each at 2000 rows.
				price := 100.00 - float64(pos%400)*0.01
				if side == 1 {
					price = 100.01 + float64(pos%400)*0.01
					copy(m[l.sideAt:], "ask")
				} else {
					copy(m[l.sideAt:], "bid")
				}
				binary.BigEndian.PutUint64(m[l.seqAt:], c.StartSeq+uint64(i))
				binary.BigEndian.PutUint32(m[l.positionAt:], uint32(pos))
				binary.BigEndian.PutUint64(m[l.priceAt:], math.Float64bits(price))
				copy(m[l.exchangeAt:], floodExchanges[pos%len(floodExchanges)])
				binary.BigEndian.PutUint64(m[l.sizeAt:], uint64(time.Now().UnixNano()))
				if err := conn.SendMessage(m); err != nil {
					return
				}
				atomic.AddInt64(&sent, 1)
			}
		}()
	}
	wg.Wait()
	emit(map[string]any{"event": "sent", "count": sent, "seconds": time.Since(start).Seconds()})
}
