// A scriptable QUIC relay for tests: serves the relay's QUIC link with certificates made per
// run, takes JSON commands on stdin (one per line) and reports JSON events on stdout.
package main

import (
	"bufio"
	"context"
	"crypto/ecdsa"
	"crypto/elliptic"
	"crypto/rand"
	"crypto/tls"
	"crypto/x509"
	"crypto/x509/pkix"
	"encoding/base64"
	"encoding/binary"
	"encoding/json"
	"errors"
	"flag"
	"fmt"
	"math/big"
	"net"
	"os"
	"path/filepath"
	"sync"
	"time"

	quic "github.com/lucas-clemente/quic-go"
)

type command struct {
	Cmd     string `json:"cmd"`
	Reply   string `json:"reply"`
	NoReply bool   `json:"noreply"`
	B64     string `json:"b64"`
	Code    uint64 `json:"code"`
	Reason  string `json:"reason"`
	Count   int    `json:"count"`
	Stamp   bool   `json:"stamp"`
	// flood: when SeqAt > 0, a big-endian 8-byte sequence number from StartSeq is written at
	// that offset of every copy.
	SeqAt    int    `json:"seq_at"`
	StartSeq uint64 `json:"start_seq"`
	// book_flood (bookflood.go): rows per side and how long to send.
	Rows    int     `json:"rows"`
	Seconds float64 `json:"seconds"`
	// book_flood: goroutines calling SendMessage at once (1 when absent).
	Senders int `json:"senders"`
}

var (
	outMu sync.Mutex
	out   = bufio.NewWriter(os.Stdout)
)

func emit(ev map[string]any) {
	b, _ := json.Marshal(ev)
	outMu.Lock()
	out.Write(b)
	out.WriteByte('\n')
	out.Flush()
	outMu.Unlock()
}

type relay struct {
	mu          sync.Mutex
	authReply   string
	noReply     bool
	current     quic.Connection
	conns       int
	streamBytes int
	lines       int
	// on_subscribe (onsubscribe.go): sent on a one-way stream once a connection subscribes.
	onSubscribe []byte
}

// The report of a connection's end: how it closed, and for an application close its code,
// reason and side.
func closedEvent(n int, err error) map[string]any {
	ev := map[string]any{"event": "closed", "n": n, "text": err.Error()}
	var app *quic.ApplicationError
	var idle *quic.IdleTimeoutError
	switch {
	case errors.As(err, &app):
		ev["kind"] = "app"
		ev["code"] = uint64(app.ErrorCode)
		ev["reason"] = app.ErrorMessage
		ev["remote"] = app.Remote
	case errors.As(err, &idle):
		ev["kind"] = "idle"
	default:
		ev["kind"] = "other"
	}
	return ev
}

func (r *relay) handleConn(n int, conn quic.Connection) {
	emit(map[string]any{"event": "conn", "n": n, "remote": conn.RemoteAddr().String()})
	for {
		s, err := conn.AcceptStream(context.Background())
		if err != nil {
			emit(closedEvent(n, err))
			return
		}
		go r.handleStream(n, conn, s)
	}
}

// Control lines: the first is the auth line and gets the scripted reply; every line is
// reported with its exact bytes.
func (r *relay) handleStream(n int, conn quic.Connection, s quic.Stream) {
	rd := bufio.NewReader(s)
	first := true
	for {
		line, err := rd.ReadBytes('\n')
		if len(line) > 0 {
			r.mu.Lock()
			r.streamBytes += len(line)
			if line[len(line)-1] == '\n' {
				r.lines++
			}
			reply, noReply := r.authReply, r.noReply
			r.mu.Unlock()
			emit(map[string]any{"event": "line", "n": n, "b64": base64.StdEncoding.EncodeToString(line)})
			if first && line[len(line)-1] == '\n' {
				first = false
				if !noReply {
					s.Write([]byte(reply))
				}
			} else if line[len(line)-1] == '\n' {
				r.sendOnSubscribe(n, conn, line)
			}
		}
		if err != nil {
			return
		}
	}
}

func (r *relay) conn() quic.Connection {
	r.mu.Lock()
	defer r.mu.Unlock()
	return r.current
}

func (r *relay) run(c command) {
	switch c.Cmd {
	case "auth":
		r.mu.Lock()
		r.authReply, r.noReply = c.Reply, c.NoReply
		r.mu.Unlock()
		emit(map[string]any{"event": "ok"})
	case "datagram", "flood":
		data, _ := base64.StdEncoding.DecodeString(c.B64)
		count := c.Count
		if count == 0 {
			count = 1
		}
		conn := r.conn()
		sent := 0
		start := time.Now()
		for i := 0; conn != nil && i < count; i++ {
			if c.SeqAt > 0 && c.SeqAt+8 <= len(data) {
				binary.BigEndian.PutUint64(data[c.SeqAt:], c.StartSeq+uint64(i))
			}
			if c.Stamp && len(data) >= 8 {
				binary.BigEndian.PutUint64(data[len(data)-8:], uint64(time.Now().UnixNano()))
			}
			if err := conn.SendMessage(data); err != nil {
				break
			}
			sent++
		}
		emit(map[string]any{"event": "sent", "count": sent, "seconds": time.Since(start).Seconds()})
	case "book_flood":
		r.bookFlood(c)
	case "on_subscribe":
		r.setOnSubscribe(c)
	case "stream":
		data, _ := base64.StdEncoding.DecodeString(c.B64)
		conn := r.conn()
		ok := false
		if conn != nil {
			if s, err := conn.OpenUniStreamSync(context.Background()); err == nil {
				_, werr := s.Write(data)
				// A client that has read what it wants stops the stream, and its STOP_SENDING
				// may overtake this Close and fail it ("close called for canceled stream"),
				// though every byte was written.
				s.Close()
				ok = werr == nil
			}
		}
		emit(map[string]any{"event": "sent", "ok": ok})
	case "streams", "streams_at_once":
		r.streams(c)
	case "close":
		if conn := r.conn(); conn != nil {
			conn.CloseWithError(quic.ApplicationErrorCode(c.Code), c.Reason)
		}
		emit(map[string]any{"event": "ok"})
	case "stats":
		r.mu.Lock()
		ev := map[string]any{"event": "stats", "conns": r.conns, "stream_bytes": r.streamBytes, "lines": r.lines}
		r.mu.Unlock()
		emit(ev)
	default:
		emit(map[string]any{"event": "error", "text": "unknown command " + c.Cmd})
	}
}

func main() {
	mode := flag.String("mode", "good", "certificate served: good, wrongname or unknownca")
	dir := flag.String("certdir", ".", "where ca.pem (the trusted test CA) is written")
	alpn := flag.String("alpn", "velquist-l2", "ALPN protocol")
	idle := flag.Duration("idle", 30*time.Second, "idle timeout")
	listen := flag.String("listen", "127.0.0.1:0", "UDP address to serve on")
	sim := flag.Bool("sim", false, "serve a simulated market to every client instead of taking commands (sim.go)")
	flag.Parse()
	if *sim {
		os.Exit(runSim(*dir, *alpn, *idle, *listen))
	}

	certs, err := makeCertificates(*dir)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	if *tunnelMode {
		runTunnel(certs[*mode], *dir, *idle)
		return
	}
	tlsConf := &tls.Config{Certificates: []tls.Certificate{certs[*mode]}, NextProtos: []string{*alpn}}
	ln, err := quic.ListenAddr(*listen, tlsConf, &quic.Config{EnableDatagrams: true, MaxIdleTimeout: *idle})
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	r := &relay{authReply: "{\"status\":\"ok\"}\n"}
	emit(map[string]any{"event": "listening", "port": ln.Addr().(*net.UDPAddr).Port,
		"ca": filepath.Join(*dir, "ca.pem")})
	go func() {
		for {
			conn, err := ln.Accept(context.Background())
			if err != nil {
				return
			}
			r.mu.Lock()
			r.conns++
			n := r.conns
			r.current = conn
			r.mu.Unlock()
			go r.handleConn(n, conn)
		}
	}()

	readCommands(r.run)
}

// Runs each JSON command line of stdin, in order, until stdin ends; a line that does not parse
// is skipped.
func readCommands[C any](run func(C)) {
	in := bufio.NewReaderSize(os.Stdin, 1<<20)
	for {
		line, err := in.ReadBytes('\n')
		if len(line) > 1 {
			var c C
			if json.Unmarshal(line, &c) == nil {
				run(c)
			}
		}
		if err != nil {
			return
		}
	}
}

// Certificates of the run: a trusted CA (written to ca.pem) that signs the good certificate
// (localhost, 127.0.0.1) and a wrong-name one, and an unknown CA that signs a third.
func makeCertificates(dir string) (map[string]tls.Certificate, error) {
	trusted, trustedKey, err := makeCA("orvanta test CA")
	if err != nil {
		return nil, err
	}
	unknown, unknownKey, err := makeCA("unknown test CA")
	if err != nil {
		return nil, err
	}
	pemCA := fmt.Sprintf("-----BEGIN CERTIFICATE-----\n%s\n-----END CERTIFICATE-----\n",
		wrap(base64.StdEncoding.EncodeToString(trusted.Raw)))
	if err := os.WriteFile(filepath.Join(dir, "ca.pem"), []byte(pemCA), 0o644); err != nil {
		return nil, err
	}
	local := []net.IP{net.ParseIP("127.0.0.1")}
	good, err := makeLeaf(trusted, trustedKey, []string{"localhost"}, local)
	if err != nil {
		return nil, err
	}
	wrong, err := makeLeaf(trusted, trustedKey, []string{"wrong.example"}, nil)
	if err != nil {
		return nil, err
	}
	stranger, err := makeLeaf(unknown, unknownKey, []string{"localhost"}, local)
	if err != nil {
		return nil, err
	}
	return map[string]tls.Certificate{"good": good, "wrongname": wrong, "unknownca": stranger}, nil
}

func wrap(s string) string {
	out := ""
	for len(s) > 64 {
		out += s[:64] + "\n"
		s = s[64:]
	}
	return out + s
}

var serial int64 = 1

func makeCA(name string) (*x509.Certificate, *ecdsa.PrivateKey, error) {
	key, err := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
	if err != nil {
		return nil, nil, err
	}
	serial++
	tmpl := &x509.Certificate{
		SerialNumber: big.NewInt(serial), Subject: pkix.Name{CommonName: name},
		NotBefore: time.Now().Add(-time.Hour), NotAfter: time.Now().Add(24 * time.Hour),
		IsCA: true, BasicConstraintsValid: true, KeyUsage: x509.KeyUsageCertSign,
	}
	der, err := x509.CreateCertificate(rand.Reader, tmpl, tmpl, &key.PublicKey, key)
	if err != nil {
		return nil, nil, err
	}
	cert, err := x509.ParseCertificate(der)
	return cert, key, err
}

func makeLeaf(ca *x509.Certificate, caKey *ecdsa.PrivateKey, names []string, ips []net.IP) (tls.Certificate, error) {
	key, err := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
	if err != nil {
		return tls.Certificate{}, err
	}
	serial++
	tmpl := &x509.Certificate{
		SerialNumber: big.NewInt(serial), Subject: pkix.Name{CommonName: names[0]},
		NotBefore: time.Now().Add(-time.Hour), NotAfter: time.Now().Add(24 * time.Hour),
		DNSNames: names, IPAddresses: ips, KeyUsage: x509.KeyUsageDigitalSignature,
		ExtKeyUsage: []x509.ExtKeyUsage{x509.ExtKeyUsageServerAuth},
	}
	der, err := x509.CreateCertificate(rand.Reader, tmpl, ca, &key.PublicKey, caKey)
	if err != nil {
		return tls.Certificate{}, err
	}
	return tls.Certificate{Certificate: [][]byte{der}, PrivateKey: key}, nil
}
