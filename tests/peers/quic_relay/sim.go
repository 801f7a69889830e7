// Simulation mode (-sim): a plausible moving market for any symbol, served over the relay's
// QUIC link to any number of clients. Each subscription gets its own market: a snapshot on a
// one-way stream, then depth changes, trades, RT volume, contract information, depth-status
// texts and, when asked for, LULD bands, all as datagrams numbered without gaps per connection.
package main

import (
	"bufio"
	"context"
	"crypto/ecdsa"
	"crypto/tls"
	"crypto/x509"
	"encoding/binary"
	"encoding/json"
	"encoding/pem"
	"errors"
	"flag"
	"fmt"
	"hash/fnv"
	"math"
	"math/rand"
	"net"
	"os"
	"os/signal"
	"path/filepath"
	"strings"
	"sync"
	"syscall"
	"time"
	"unicode"

	quic "github.com/lucas-clemente/quic-go"
)

var (
	simRate      = flag.Float64("rate", 300, "sim: depth messages per second per subscription")
	simLevels    = flag.Int("levels", 20, "sim: price levels per side (at least 5)")
	simTrades    = flag.Float64("trades", 3, "sim: trades per second per subscription (mean)")
	simStatus    = flag.Duration("status-every", 45*time.Second, "sim: mean time between depth-status texts")
	simStatusFor = flag.Duration("status-for", 5*time.Second, "sim: how long a depth-status text stands before it clears")
	simLuldEvery = flag.Duration("luld-every", 15*time.Second, "sim: time between LULD bands")
	simMark      = flag.Duration("mark", 0, "sim: period of the latency marker row at the best bid (0: none)")
	simSettle    = flag.Duration("settle", 150*time.Millisecond, "sim: pause after a snapshot before the next datagram")
	simSeed      = flag.Int64("seed", 0, "sim: random seed (0: from the clock)")
)

// The exchange and market-maker codes quoting the book, and the venues that print trades.
var (
	quoteCodes = []string{"NSDQ", "ARCA", "BATS", "EDGX", "EDGA", "BYX", "IEX", "MEMX", "NYSE", "PSX",
		"GSCO", "MSCO", "CDEL", "VIRT", "JPMS", "UBSS", "SUSQ", "CITD"}
	tradeVenues = []string{"NASDAQ", "ARCA", "BATS", "EDGX", "IEX", "MEMX", "NYSE", "FINRA"}
	industries  = [][2]string{{"Technology", "Software"}, {"Healthcare", "Biotechnology"},
		{"Financial", "Banks"}, {"Consumer Cyclical", "Retail"}, {"Industrials", "Machinery"},
		{"Energy", "Oil & Gas"}, {"Communications", "Media"}}
	nameEndings = []string{"Holdings Inc.", "Corporation", "Technologies Inc.", "Group Ltd."}
	statusTexts = []string{"Depth from %s delayed", "%s book resynchronising", "Quotes from %s may be stale"}
)

const tick = 0.01

// runSim serves the simulation on listen until SIGINT or SIGTERM. The CA in certDir is reused
// when it exists, so a relay restarted on the same port is trusted by clients of the first one.
func runSim(certDir, alpn string, idle time.Duration, listen string) int {
	if *simLevels < 5 {
		*simLevels = 5
	} else if *simLevels > 1000 {
		*simLevels = 1000 // the snapshot must stay well inside one stream message
	}
	cert, caFile, err := simCertificate(certDir)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		return 1
	}
	tlsConf := &tls.Config{Certificates: []tls.Certificate{cert}, NextProtos: []string{alpn}}
	ln, err := quic.ListenAddr(listen, tlsConf, &quic.Config{EnableDatagrams: true, MaxIdleTimeout: idle,
		KeepAlivePeriod: idle / 3})
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		return 1
	}
	emit(map[string]any{"event": "listening", "port": ln.Addr().(*net.UDPAddr).Port, "ca": caFile, "sim": true})

	seed := *simSeed
	if seed == 0 {
		seed = time.Now().UnixNano()
	}
	var seedMu sync.Mutex
	seeds := rand.New(rand.NewSource(seed))
	go func() {
		for n := 1; ; n++ {
			conn, err := ln.Accept(context.Background())
			if err != nil {
				return
			}
			seedMu.Lock()
			s := seeds.Int63()
			seedMu.Unlock()
			c := &simConn{conn: conn, n: n, rng: rand.New(rand.NewSource(s)), markets: map[string]*market{}}
			go c.run()
		}
	}()

	sig := make(chan os.Signal, 1)
	signal.Notify(sig, syscall.SIGINT, syscall.SIGTERM)
	<-sig
	ln.Close()
	return 0
}

// simCertificate loads ca.pem and ca-key.pem from dir, or makes and writes them, and returns a
// leaf certificate for localhost and 127.0.0.1 signed by that CA.
func simCertificate(dir string) (tls.Certificate, string, error) {
	caFile := filepath.Join(dir, "ca.pem")
	keyFile := filepath.Join(dir, "ca-key.pem")
	var ca *x509.Certificate
	var caKey *ecdsa.PrivateKey
	certPEM, errCert := os.ReadFile(caFile)
	keyPEM, errKey := os.ReadFile(keyFile)
	if errCert == nil && errKey == nil {
		cb, _ := pem.Decode(certPEM)
		kb, _ := pem.Decode(keyPEM)
		if cb == nil || kb == nil {
			return tls.Certificate{}, "", errors.New("unreadable CA files in " + dir)
		}
		var err error
		if ca, err = x509.ParseCertificate(cb.Bytes); err != nil {
			return tls.Certificate{}, "", err
		}
		if caKey, err = x509.ParseECPrivateKey(kb.Bytes); err != nil {
			return tls.Certificate{}, "", err
		}
	} else {
		var err error
		if ca, caKey, err = makeCA("orvanta simulation CA"); err != nil {
			return tls.Certificate{}, "", err
		}
		der, err := x509.MarshalECPrivateKey(caKey)
		if err != nil {
			return tls.Certificate{}, "", err
		}
		// The key first, owner-only; the certificate's presence then means both are complete.
		if err := os.WriteFile(keyFile, pem.EncodeToMemory(&pem.Block{Type: "EC PRIVATE KEY", Bytes: der}), 0o600); err != nil {
			return tls.Certificate{}, "", err
		}
		if err := os.WriteFile(caFile, pem.EncodeToMemory(&pem.Block{Type: "CERTIFICATE", Bytes: ca.Raw}), 0o644); err != nil {
			return tls.Certificate{}, "", err
		}
	}
	serial = time.Now().UnixNano() // a restarted relay must not reuse the first one's serials
	leaf, err := makeLeaf(ca, caKey, []string{"localhost"}, []net.IP{net.ParseIP("127.0.0.1")})
	return leaf, caFile, err
}

// ---- MessagePack writing: the compact forms a serializer picks for each value ----

type enc []byte

func (e *enc) mapN(n int) {
	if n < 16 {
		*e = append(*e, 0x80|byte(n))
	} else {
		*e = append(*e, 0xde, byte(n>>8), byte(n))
	}
}

func (e *enc) arrN(n int) {
	switch {
	case n < 16:
		*e = append(*e, 0x90|byte(n))
	case n < 1<<16:
		*e = append(*e, 0xdc, byte(n>>8), byte(n))
	default:
		*e = append(*e, 0xdd)
		*e = binary.BigEndian.AppendUint32(*e, uint32(n))
	}
}

func (e *enc) str(s string) {
	n := len(s)
	switch {
	case n < 32:
		*e = append(*e, 0xa0|byte(n))
	case n < 256:
		*e = append(*e, 0xd9, byte(n))
	default:
		*e = append(*e, 0xda, byte(n>>8), byte(n))
	}
	*e = append(*e, s...)
}

func (e *enc) uint(u uint64) {
	switch {
	case u < 128:
		*e = append(*e, byte(u))
	case u < 1<<8:
		*e = append(*e, 0xcc, byte(u))
	case u < 1<<16:
		*e = append(*e, 0xcd, byte(u>>8), byte(u))
	case u < 1<<32:
		*e = append(*e, 0xce)
		*e = binary.BigEndian.AppendUint32(*e, uint32(u))
	default:
		*e = append(*e, 0xcf)
		*e = binary.BigEndian.AppendUint64(*e, u)
	}
}

func (e *enc) int(i int64) {
	if i >= 0 {
		e.uint(uint64(i))
		return
	}
	*e = append(*e, 0xd3)
	*e = binary.BigEndian.AppendUint64(*e, uint64(i))
}

func (e *enc) f64(f float64) {
	*e = append(*e, 0xcb)
	*e = binary.BigEndian.AppendUint64(*e, math.Float64bits(f))
}

// head starts a message map of n fields besides "seq" and "type".
func head(seq uint64, kind, symbol string, n int) *enc {
	e := make(enc, 0, 96)
	e.mapN(n + 3)
	e.str("seq")
	e.uint(seq)
	e.str("type")
	e.str(kind)
	e.str("symbol")
	e.str(symbol)
	return &e
}

func price(t int64) float64 { return math.Round(float64(t)) * tick }

// ---- the market of one subscription ----

type row struct {
	pos  int32
	exch string
	size int64
	mark bool // the latency marker, left alone by the random activity
}

type level struct {
	tick int64
	rows []*row
}

// One side of the model book; its rows are what the client holds once every queued message
// has gone out.
type bookSide struct {
	bid    bool
	levels map[int64]*level
	free   []int32
	next   int32
}

func (s *bookSide) name() string {
	if s.bid {
		return "bid"
	}
	return "ask"
}

func (s *bookSide) takePos() int32 {
	if n := len(s.free); n > 0 {
		p := s.free[n-1]
		s.free = s.free[:n-1]
		return p
	}
	s.next++
	return s.next - 1
}

// A message waiting for its sequence number.
type outMsg func(seq uint64) []byte

type market struct {
	symbol string
	depth  bool // subscribed to the depth feed (a LULD-only subscription has no book)
	luld   bool
	rng    *rand.Rand

	ref, mid   float64 // in ticks
	spread     int64
	bidTop     int64 // the best bid the book stands at (or is moving to)
	askTop     int64
	bids, asks bookSide
	pending    []outMsg // depth messages of a book move, in the order that keeps the book sound

	budget      float64
	last        time.Time
	nextMid     time.Time
	nextTrade   time.Time
	nextStatus  time.Time
	clearStatus time.Time
	nextLuld    time.Time
	nextMark    time.Time
	markDue     bool
	markCount   int64
	infoSent    bool

	volume, notional float64 // the day's totals behind the RT-volume records
	recent           []timedPrice
}

type timedPrice struct {
	at    time.Time
	price float64
}

func symbolHash(symbol string) uint64 {
	h := fnv.New64a()
	h.Write([]byte(symbol))
	return h.Sum64()
}

func newMarket(symbol string, rng *rand.Rand, now time.Time) *market {
	h := symbolHash(symbol)
	ref := float64(1000 + h%29000) // 10.00 to 299.99
	m := &market{symbol: symbol, rng: rng, ref: ref, mid: ref + rng.NormFloat64()*3, spread: 1,
		bids: bookSide{bid: true, levels: map[int64]*level{}}, asks: bookSide{levels: map[int64]*level{}},
		last: now, nextMid: now, nextTrade: now.Add(expDur(rng, 1 / *simTrades)),
		nextStatus: now.Add(expDur(rng, simStatus.Seconds()/2)), nextMark: now}
	// The session so far: a volume of a few hundred thousand shares around the reference price.
	m.volume = float64(100 * (2000 + rng.Intn(8000)))
	m.notional = m.volume * price(int64(ref)+int64(rng.NormFloat64()*5))
	m.bidTop = int64(math.Floor(m.mid))
	m.askTop = m.bidTop + m.spread
	for d := 0; d < *simLevels; d++ {
		m.fillLevel(&m.bids, m.bidTop-int64(d), false)
		m.fillLevel(&m.asks, m.askTop+int64(d), false)
	}
	return m
}

func expDur(rng *rand.Rand, meanSeconds float64) time.Duration {
	if meanSeconds <= 0 || math.IsInf(meanSeconds, 0) || math.IsNaN(meanSeconds) {
		return 1000 * time.Hour
	}
	return time.Duration(rng.ExpFloat64() * meanSeconds * float64(time.Second))
}

// A resting size: round lots, larger away from the touch.
func (m *market) restingSize(depth int64) int64 {
	lots := 1 + int64(m.rng.ExpFloat64()*float64(3+depth/2))
	if lots > 100 {
		lots = 100
	}
	return 100 * lots
}

func (m *market) depthOf(s *bookSide, t int64) int64 {
	if s.bid {
		return m.bidTop - t
	}
	return t - m.askTop
}

func (m *market) freshCode(l *level) string {
	for {
		code := quoteCodes[m.rng.Intn(len(quoteCodes))]
		taken := false
		for _, r := range l.rows {
			if r.exch == code {
				taken = true
				break
			}
		}
		if !taken {
			return code
		}
	}
}

// fillLevel puts a new level of 3 to 6 rows at tick t; queued as inserts when send is set.
func (m *market) fillLevel(s *bookSide, t int64, send bool) {
	l := &level{tick: t}
	s.levels[t] = l
	for n := 3 + m.rng.Intn(4); n > 0; n-- {
		r := &row{pos: s.takePos(), exch: m.freshCode(l), size: m.restingSize(m.depthOf(s, t))}
		l.rows = append(l.rows, r)
		if send {
			m.queue(m.depthMsg(s, r, t, 0))
		}
	}
}

func (m *market) dropLevel(s *bookSide, t int64) {
	l := s.levels[t]
	delete(s.levels, t)
	for _, r := range l.rows {
		m.queue(m.depthMsg(s, r, t, 2))
		s.free = append(s.free, r.pos)
	}
}

func (m *market) queue(msg outMsg) { m.pending = append(m.pending, msg) }

func (m *market) depthMsg(s *bookSide, r *row, t int64, op int) outMsg {
	pos, exch, size, side := r.pos, r.exch, r.size, s.name()
	if op == 2 {
		size = 0
	}
	return func(seq uint64) []byte {
		e := head(seq, "depth", m.symbol, 6)
		e.str("position")
		e.int(int64(pos))
		e.str("operation")
		e.int(int64(op))
		e.str("side")
		e.str(side)
		e.str("price")
		e.f64(price(t))
		e.str("size")
		e.int(size)
		e.str("exchange")
		e.str(exch)
		return *e
	}
}

// moveBook queues the messages that take the book from its current range to the one around
// the new best bid b and best ask a. Their order keeps every intermediate book uncrossed with
// both sides non-empty: levels that cross nothing first, then each side's stale levels away
// before the other side's remaining new levels come in.
func (m *market) moveBook(b, a int64) {
	L := int64(*simLevels)
	inBid := func(t int64) bool { return t <= b && t > b-L }
	inAsk := func(t int64) bool { return t >= a && t < a+L }
	bestAsk := func() int64 { return minKey(m.asks.levels) }
	bestBid := func() int64 { return maxKey(m.bids.levels) }
	for t := b; t > b-L; t-- {
		if m.bids.levels[t] == nil && t < bestAsk() {
			m.fillLevel(&m.bids, t, true)
		}
	}
	for t := a; t < a+L; t++ {
		if m.asks.levels[t] == nil && t > bestBid() {
			m.fillLevel(&m.asks, t, true)
		}
	}
	m.bidTop, m.askTop = b, a
	for _, t := range sortedKeys(m.asks.levels) {
		if !inAsk(t) {
			m.dropLevel(&m.asks, t)
		}
	}
	for t := b; t > b-L; t-- {
		if m.bids.levels[t] == nil {
			m.fillLevel(&m.bids, t, true)
		}
	}
	for _, t := range sortedKeys(m.bids.levels) {
		if !inBid(t) {
			m.dropLevel(&m.bids, t)
		}
	}
	for t := a; t < a+L; t++ {
		if m.asks.levels[t] == nil {
			m.fillLevel(&m.asks, t, true)
		}
	}
}

func minKey(levels map[int64]*level) int64 {
	best := int64(math.MaxInt64)
	for t := range levels {
		if t < best {
			best = t
		}
	}
	return best
}

func maxKey(levels map[int64]*level) int64 {
	best := int64(math.MinInt64)
	for t := range levels {
		if t > best {
			best = t
		}
	}
	return best
}

func sortedKeys(levels map[int64]*level) []int64 {
	keys := make([]int64, 0, len(levels))
	for t := range levels {
		keys = append(keys, t)
	}
	for i := 1; i < len(keys); i++ {
		for j := i; j > 0 && keys[j] < keys[j-1]; j-- {
			keys[j], keys[j-1] = keys[j-1], keys[j]
		}
	}
	return keys
}

// stepMid moves the mid price (mean-reverting towards the reference) and, when the touch it
// implies changed, queues the book's move there, at most two ticks a step.
func (m *market) stepMid(dt float64) {
	const kappa, sigma = 0.02, 1.0 // per second; ticks per square-root second
	m.mid += kappa*(m.ref-m.mid)*dt + sigma*math.Sqrt(dt)*m.rng.NormFloat64()
	if m.rng.Float64() < 0.02 {
		m.spread = 1 + int64(m.rng.Intn(3))
	}
	b := int64(math.Floor(m.mid - float64(m.spread-1)/2))
	if b > m.bidTop+2 {
		b = m.bidTop + 2
	} else if b < m.bidTop-2 {
		b = m.bidTop - 2
	}
	if a := b + m.spread; b != m.bidTop || a != m.askTop {
		m.moveBook(b, a)
	}
}

func (m *market) randomRow(l *level) *row {
	var plain []*row
	for _, r := range l.rows {
		if !r.mark {
			plain = append(plain, r)
		}
	}
	return plain[m.rng.Intn(len(plain))]
}

func plainRows(l *level) int {
	n := 0
	for _, r := range l.rows {
		if !r.mark {
			n++
		}
	}
	return n
}

// churn is one change of resting liquidity: a size update, a quote pulled or a quote added,
// mostly near the touch; a level keeps 3 to 6 quotes.
func (m *market) churn() outMsg {
	s := &m.bids
	if m.rng.Intn(2) == 1 {
		s = &m.asks
	}
	d := int64(m.rng.ExpFloat64() * float64(*simLevels) / 4)
	if d >= int64(*simLevels) {
		d = int64(*simLevels) - 1
	}
	t := m.bidTop - d
	if !s.bid {
		t = m.askTop + d
	}
	l := s.levels[t]
	n := plainRows(l)
	switch p := m.rng.Float64(); {
	case p < 0.2 && n > 3:
		r := m.randomRow(l)
		for i, x := range l.rows {
			if x == r {
				l.rows = append(l.rows[:i], l.rows[i+1:]...)
				break
			}
		}
		s.free = append(s.free, r.pos)
		return m.depthMsg(s, r, t, 2)
	case p >= 0.8 && n < 6:
		r := &row{pos: s.takePos(), exch: m.freshCode(l), size: m.restingSize(d)}
		l.rows = append(l.rows, r)
		return m.depthMsg(s, r, t, 0)
	default:
		r := m.randomRow(l)
		r.size += 100 * int64(m.rng.Intn(7)-3)
		if r.size < 100 {
			r.size = 100
		}
		return m.depthMsg(s, r, t, 1)
	}
}

// markRow sets the marker row at the best bid to the next count; the bench matches the count
// it sees drawn against the "mark" event that this writes.
func (m *market) markRow(now time.Time) outMsg {
	l := m.bids.levels[m.bidTop]
	var r *row
	for _, x := range l.rows {
		if x.mark {
			r = x
		}
	}
	op := 1
	if r == nil {
		r = &row{pos: m.bids.takePos(), exch: "MARK", mark: true}
		l.rows = append(l.rows, r)
		op = 0
	}
	m.markCount++
	r.size = m.markCount
	count := m.markCount
	msg := m.depthMsg(&m.bids, r, m.bidTop, op)
	return func(seq uint64) []byte {
		emit(map[string]any{"event": "mark", "symbol": m.symbol, "count": count, "seq": seq, "ns": time.Now().UnixNano()})
		return msg(seq)
	}
}

// trade prints at the best bid, the best ask or in between, with a plausible size, and the
// RT-volume record it moves.
func (m *market) trade(now time.Time) []outMsg {
	var t float64
	switch p := m.rng.Float64(); {
	case p < 0.45:
		t = float64(m.bidTop)
	case p < 0.9:
		t = float64(m.askTop)
	default:
		t = float64(m.bidTop) + float64(m.askTop-m.bidTop)/2
	}
	px := math.Round(t*tick*10000) / 10000
	var size int64
	switch p := m.rng.Float64(); {
	case p < 0.25:
		size = 1 + int64(m.rng.Intn(99))
	case p < 0.9:
		size = 100 * (1 + int64(m.rng.Intn(5)))
	default:
		size = 100 * (10 + int64(m.rng.Intn(40)))
	}
	venue := tradeVenues[m.rng.Intn(len(tradeVenues))]
	m.volume += float64(size)
	m.notional += px * float64(size)
	volume, vwap := m.volume, m.notional/m.volume
	m.recent = append(m.recent, timedPrice{now, px})
	for len(m.recent) > 0 && now.Sub(m.recent[0].at) > 5*time.Minute {
		m.recent = m.recent[1:]
	}
	stamp := now.UTC().Format("15:04:05")
	return []outMsg{
		func(seq uint64) []byte {
			e := head(seq, "trade", m.symbol, 4)
			e.str("time")
			e.str(stamp)
			e.str("price")
			e.f64(px)
			e.str("size")
			e.int(size)
			e.str("exchange")
			e.str(venue)
			return *e
		},
		func(seq uint64) []byte {
			e := head(seq, "rt_volume", m.symbol, 2)
			e.str("total_volume")
			e.f64(volume)
			e.str("vwap")
			e.f64(vwap)
			return *e
		},
	}
}

func (m *market) info() outMsg {
	h := symbolHash(m.symbol)
	ind := industries[h%uint64(len(industries))]
	word := []rune(strings.ToLower(m.symbol))
	word[0] = unicode.ToUpper(word[0])
	name := string(word) + " " + nameEndings[(h>>8)%uint64(len(nameEndings))]
	return func(seq uint64) []byte {
		e := head(seq, "contract_info", m.symbol, 3)
		e.str("long_name")
		e.str(name)
		e.str("industry")
		e.str(ind[0])
		e.str("category")
		e.str(ind[1])
		return *e
	}
}

func (m *market) status(text string) outMsg {
	return func(seq uint64) []byte {
		e := head(seq, "depth_status", m.symbol, 1)
		e.str("message")
		e.str(text)
		return *e
	}
}

// luldBand: 5 % either side of the reference price (the mean trade price of the last five
// minutes), 20 % below 3.00, as the plan's tier 1 and low-price bands.
func (m *market) luldBand() outMsg {
	ref := price(int64(m.mid))
	if len(m.recent) > 0 {
		sum := 0.0
		for _, r := range m.recent {
			sum += r.price
		}
		ref = sum / float64(len(m.recent))
	}
	pct := 0.05
	if ref < 3 {
		pct = 0.20
	}
	up := math.Round(ref*(1+pct)*100) / 100
	down := math.Round(ref*(1-pct)*100) / 100
	return func(seq uint64) []byte {
		e := head(seq, "luld", m.symbol, 2)
		e.str("limit_up")
		e.f64(up)
		e.str("limit_down")
		e.f64(down)
		return *e
	}
}

func (m *market) snapshot() outMsg {
	type snapRow struct {
		r *row
		t int64
	}
	collect := func(s *bookSide) []snapRow {
		var out []snapRow
		for _, t := range sortedKeys(s.levels) {
			for _, r := range s.levels[t].rows {
				out = append(out, snapRow{r, t})
			}
		}
		return out
	}
	bids, asks := collect(&m.bids), collect(&m.asks)
	write := func(e *enc, side string, rows []snapRow) {
		e.arrN(len(rows))
		for _, x := range rows {
			e.arrN(5)
			e.int(int64(x.r.pos))
			e.str(side)
			e.f64(price(x.t))
			e.int(x.r.size)
			e.str(x.r.exch)
		}
	}
	return func(seq uint64) []byte {
		e := head(seq, "snapshot", m.symbol, 2)
		e.str("bids")
		write(e, "bid", bids)
		e.str("asks")
		write(e, "ask", asks)
		return *e
	}
}

// advance produces what is due by now: the depth messages at the configured rate (a book move
// first, else the marker, else churn), trades with their RT volume, status texts and bands.
func (m *market) advance(now time.Time) []outMsg {
	var out []outMsg
	if m.luld && !now.Before(m.nextLuld) {
		out = append(out, m.luldBand())
		m.nextLuld = now.Add(*simLuldEvery)
	}
	if !m.depth {
		return out
	}
	if !m.infoSent {
		out = append(out, m.info())
		m.infoSent = true
	}
	for !now.Before(m.nextMid) {
		if len(m.pending) < 4**simLevels { // a slow rate holds the price until the book caught up
			m.stepMid(0.1)
		}
		m.nextMid = m.nextMid.Add(100 * time.Millisecond)
	}
	if *simMark > 0 && !now.Before(m.nextMark) {
		m.markDue = true
		m.nextMark = now.Add(*simMark)
	}
	m.budget += now.Sub(m.last).Seconds() * *simRate
	m.last = now
	if limit := math.Max(*simRate/5, 20); m.budget > limit {
		m.budget = limit // a stalled sender catches up in bounded bursts
	}
	for ; m.budget >= 1; m.budget-- {
		switch {
		case len(m.pending) > 0:
			out = append(out, m.pending[0])
			m.pending = m.pending[1:]
		case m.markDue:
			out = append(out, m.markRow(now))
			m.markDue = false
		default:
			out = append(out, m.churn())
		}
	}
	for !now.Before(m.nextTrade) {
		out = append(out, m.trade(now)...)
		m.nextTrade = m.nextTrade.Add(expDur(m.rng, 1 / *simTrades))
	}
	if !m.clearStatus.IsZero() && !now.Before(m.clearStatus) {
		out = append(out, m.status(""))
		m.clearStatus = time.Time{}
	}
	if !now.Before(m.nextStatus) {
		code := quoteCodes[m.rng.Intn(10)]
		out = append(out, m.status(fmt.Sprintf(statusTexts[m.rng.Intn(len(statusTexts))], code)))
		m.clearStatus = now.Add(*simStatusFor)
		m.nextStatus = m.clearStatus.Add(expDur(m.rng, simStatus.Seconds()))
	}
	return out
}

// ---- one client connection ----

type simConn struct {
	conn    quic.Connection
	n       int
	rng     *rand.Rand
	seq     uint64
	markets map[string]*market
	order   []*market
	paused  time.Time
}

type control struct {
	Action string `json:"action"`
	Symbol string `json:"symbol"`
}

// readControl answers the auth line (any key is accepted, none is echoed anywhere) and passes
// the following control lines on.
func (c *simConn) readControl(lines chan<- control) {
	defer close(lines)
	s, err := c.conn.AcceptStream(context.Background())
	if err != nil {
		return
	}
	rd := bufio.NewReader(s)
	if _, err := rd.ReadBytes('\n'); err != nil {
		return
	}
	if _, err := s.Write([]byte("{\"status\":\"ok\"}\n")); err != nil {
		return
	}
	for {
		line, err := rd.ReadBytes('\n')
		if err != nil {
			return
		}
		var ctl control
		if json.Unmarshal(line, &ctl) == nil && ctl.Symbol != "" {
			lines <- ctl
		}
	}
}

func (c *simConn) run() {
	emit(map[string]any{"event": "conn", "n": c.n, "remote": c.conn.RemoteAddr().String()})
	lines := make(chan control, 8)
	go c.readControl(lines)
	ticker := time.NewTicker(time.Millisecond)
	defer ticker.Stop()
	err := func() error {
		for {
			select {
			case ctl, ok := <-lines:
				if !ok {
					lines = nil
					continue
				}
				if err := c.control(ctl); err != nil {
					return err
				}
			case now := <-ticker.C:
				if now.Before(c.paused) {
					continue
				}
				for _, m := range c.order {
					for _, msg := range m.advance(now) {
						if err := c.sendDatagram(msg); err != nil {
							return err
						}
					}
				}
			case <-c.conn.Context().Done():
				return errors.New("connection ended")
			}
		}
	}()
	text := ""
	if err != nil {
		text = err.Error()
	}
	emit(map[string]any{"event": "closed", "n": c.n, "text": text})
}

func (c *simConn) market(symbol string) *market {
	m := c.markets[symbol]
	if m == nil {
		m = newMarket(symbol, c.rng, time.Now())
		c.markets[symbol] = m
		c.order = append(c.order, m)
	}
	return m
}

func (c *simConn) control(ctl control) error {
	switch ctl.Action {
	case "subscribe", "subscribe_l1":
		m := c.market(ctl.Symbol)
		if m.depth {
			return nil
		}
		m.depth = true
		m.last = time.Now()
		emit(map[string]any{"event": "subscribed", "n": c.n, "symbol": ctl.Symbol})
		if err := c.sendStream(m.snapshot()); err != nil {
			return err
		}
		// The client serves datagrams before streams when both are waiting: hold the datagrams
		// back until the snapshot has surely been taken, or an update could come before it.
		c.paused = time.Now().Add(*simSettle)
	case "subscribe_luld":
		m := c.market(ctl.Symbol)
		if !m.luld {
			m.luld = true
			m.nextLuld = time.Now()
			emit(map[string]any{"event": "subscribed_luld", "n": c.n, "symbol": ctl.Symbol})
		}
	}
	return nil
}

func (c *simConn) sendDatagram(msg outMsg) error {
	c.seq++
	return c.conn.SendMessage(msg(c.seq))
}

func (c *simConn) sendStream(msg outMsg) error {
	c.seq++
	payload := msg(c.seq)
	s, err := c.conn.OpenUniStreamSync(context.Background())
	if err != nil {
		return err
	}
	framed := binary.BigEndian.AppendUint32(make([]byte, 0, 4+len(payload)), uint32(len(payload)))
	if _, err := s.Write(append(framed, payload...)); err != nil {
		return err
	}
	return s.Close()
}
