// quic-go's own client on the relay link, for the receive benchmark: authenticates, subscribes,
// then only counts the datagrams of one flood (and, when they carry a send stamp in their last
// 8 bytes, their delay). Prints "ready" once subscribed and one JSON result after the flood.
package main

import (
	"bufio"
	"crypto/tls"
	"crypto/x509"
	"encoding/binary"
	"encoding/json"
	"flag"
	"fmt"
	"os"
	"sort"
	"sync/atomic"
	"syscall"
	"time"

	quic "github.com/lucas-clemente/quic-go"
)

func cpuSeconds() float64 {
	var u syscall.Rusage
	syscall.Getrusage(syscall.RUSAGE_SELF, &u)
	return float64(u.Utime.Nano()+u.Stime.Nano()) / 1e9
}

func main() {
	addr := flag.String("addr", "127.0.0.1:4433", "relay address")
	caFile := flag.String("ca", "ca.pem", "trusted CA")
	expect := flag.Int("n", 1, "datagrams the flood sends")
	quiet := flag.Duration("quiet", 500*time.Millisecond, "the flood is over after this long without a datagram")
	flag.Parse()

	pem, err := os.ReadFile(*caFile)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	pool := x509.NewCertPool()
	pool.AppendCertsFromPEM(pem)
	tlsConf := &tls.Config{RootCAs: pool, ServerName: "127.0.0.1", NextProtos: []string{"velquist-l2"}}
	conn, err := quic.DialAddr(*addr, tlsConf, &quic.Config{EnableDatagrams: true, MaxIdleTimeout: 30 * time.Second})
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	s, err := conn.OpenStreamSync(conn.Context())
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	s.Write([]byte("{\"action\":\"auth\",\"api_key\":\"\"}\n"))
	if _, err := bufio.NewReader(s).ReadBytes('\n'); err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	s.Write([]byte("{\"action\":\"subscribe\",\"symbol\":\"AAPL\"}\n"))
	fmt.Println(`{"event":"ready"}`)

	// The receive loop does nothing but count and stamp; a watchdog ends it once the flood is
	// over (no datagram for the quiet time after the first, or none at all for 10 s).
	var lastNano atomic.Int64
	lastNano.Store(time.Now().Add(10*time.Second).UnixNano() - quiet.Nanoseconds())
	go func() {
		for range time.Tick(50 * time.Millisecond) {
			if time.Since(time.Unix(0, lastNano.Load())) > *quiet {
				conn.CloseWithError(0, "shutdown")
				return
			}
		}
	}()
	delays := make([]int64, 0, *expect)
	count := 0
	var first, last time.Time
	cpuFirst, cpuLast := 0.0, 0.0
	for {
		d, err := conn.ReceiveMessage()
		if err != nil {
			break
		}
		now := time.Now()
		if count == 0 {
			first = now
			cpuFirst = cpuSeconds()
		}
		count++
		last = now
		lastNano.Store(now.UnixNano())
		if len(d) >= 8 {
			delays = append(delays, now.UnixNano()-int64(binary.BigEndian.Uint64(d[len(d)-8:])))
		}
	}
	cpuLast = cpuSeconds()

	sort.Slice(delays, func(i, j int) bool { return delays[i] < delays[j] })
	pct := func(p float64) int64 {
		if len(delays) == 0 {
			return 0
		}
		return delays[int(p*float64(len(delays)-1))]
	}
	res := map[string]any{"event": "result", "received": count, "seconds": last.Sub(first).Seconds(),
		"cpu_seconds": cpuLast - cpuFirst, "p50_ns": pct(0.5), "p99_ns": pct(0.99)}
	b, _ := json.Marshal(res)
	fmt.Println(string(b))
}
