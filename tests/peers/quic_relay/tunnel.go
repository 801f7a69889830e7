// The relay's tunnel endpoint (ALPN "velquist-tunnel", chosen with -tunnel): the first stream
// of a connection carries the auth line and its scripted reply; every later stream carries a
// service line, gets the scripted service reply and, when told to, is joined to a TCP target.
// Commands (stdin): auth, service, close, stop, start, stats. Events (stdout): listening, conn,
// closed, line, service, tunnel, tunnel_end, dial_error, stopped.
package main

import (
	"bufio"
	"context"
	"crypto/tls"
	"encoding/base64"
	"flag"
	"fmt"
	"io"
	"net"
	"os"
	"path/filepath"
	"sync"
	"time"

	quic "github.com/lucas-clemente/quic-go"
)

var tunnelMode = flag.Bool("tunnel", false, "serve the tunnel endpoint instead of the relay link")

type tunnelCommand struct {
	Cmd     string `json:"cmd"`
	Reply   string `json:"reply"`
	B64     string `json:"b64"` // the reply as base64, for bytes JSON cannot carry
	NoReply bool   `json:"noreply"`
	DelayMs int    `json:"delay_ms"`
	Target  string `json:"target"`
	Code    uint64 `json:"code"`
	Reason  string `json:"reason"`
}

type script struct {
	reply   string
	noReply bool
	delay   time.Duration
	target  string // empty: reply only, no forwarding
}

type tunnelPeer struct {
	tlsConf *tls.Config
	conf    *quic.Config
	port    int
	certDir string

	mu      sync.Mutex
	ln      quic.Listener
	auth    script
	service script
	conns   map[int]quic.Connection
	count   int
	streams int
	open    int
}

func (p *tunnelPeer) listen() error {
	ln, err := quic.ListenAddr(fmt.Sprintf("127.0.0.1:%d", p.port), p.tlsConf, p.conf)
	if err != nil {
		return err
	}
	p.mu.Lock()
	p.ln = ln
	p.port = ln.Addr().(*net.UDPAddr).Port
	p.mu.Unlock()
	go func() {
		for {
			conn, err := ln.Accept(context.Background())
			if err != nil {
				return
			}
			p.mu.Lock()
			p.count++
			n := p.count
			p.conns[n] = conn
			p.mu.Unlock()
			go p.handleConn(n, conn)
		}
	}()
	emit(map[string]any{"event": "listening", "port": p.port, "ca": filepath.Join(p.certDir, "ca.pem")})
	return nil
}

func (p *tunnelPeer) handleConn(n int, conn quic.Connection) {
	emit(map[string]any{"event": "conn", "n": n, "remote": conn.RemoteAddr().String()})
	first := true
	for {
		s, err := conn.AcceptStream(context.Background())
		if err != nil {
			p.mu.Lock()
			delete(p.conns, n)
			p.mu.Unlock()
			emit(closedEvent(n, err))
			return
		}
		if first {
			first = false
			go p.handleAuth(n, s)
		} else {
			go p.handleService(n, s)
		}
	}
}

// Reads one line and reports it; the reader keeps whatever came after the newline.
func readReported(n int, s quic.Stream, rd *bufio.Reader, kind string) ([]byte, bool) {
	line, err := rd.ReadBytes('\n')
	if len(line) > 0 {
		emit(map[string]any{"event": "line", "n": n, "stream": int64(s.StreamID()), "kind": kind,
			"b64": base64.StdEncoding.EncodeToString(line)})
	}
	return line, err == nil
}

func answer(s quic.Stream, sc script) bool {
	if sc.delay > 0 {
		time.Sleep(sc.delay)
	}
	if sc.noReply {
		return false
	}
	_, err := s.Write([]byte(sc.reply))
	return err == nil
}

func (p *tunnelPeer) handleAuth(n int, s quic.Stream) {
	rd := bufio.NewReader(s)
	if _, ok := readReported(n, s, rd, "auth"); !ok {
		return
	}
	p.mu.Lock()
	sc := p.auth
	p.mu.Unlock()
	answer(s, sc)
	io.Copy(io.Discard, rd) // held open by the client; nothing more is expected
}

func (p *tunnelPeer) handleService(n int, s quic.Stream) {
	id := int64(s.StreamID())
	p.mu.Lock()
	p.streams++
	sc := p.service
	p.mu.Unlock()
	rd := bufio.NewReader(s)
	if _, ok := readReported(n, s, rd, "service"); !ok {
		return
	}
	if sc.delay > 0 {
		time.Sleep(sc.delay)
	}
	// What the client sent beyond the line before it was answered.
	emit(map[string]any{"event": "service", "n": n, "stream": id, "early": rd.Buffered()})
	sc.delay = 0
	if !answer(s, sc) {
		io.Copy(io.Discard, rd)
		return
	}
	if sc.target == "" {
		io.Copy(io.Discard, rd)
		s.Close()
		return
	}
	tcp, err := net.Dial("tcp", sc.target)
	if err != nil {
		emit(map[string]any{"event": "dial_error", "n": n, "stream": id, "text": err.Error()})
		s.CancelRead(1)
		s.Close()
		return
	}
	p.mu.Lock()
	p.open++
	p.mu.Unlock()
	emit(map[string]any{"event": "tunnel", "n": n, "stream": id})
	upDone := make(chan int64)
	go func() {
		up, _ := io.Copy(tcp, rd)
		tcp.(*net.TCPConn).CloseWrite()
		upDone <- up
	}()
	down, derr := io.Copy(s, tcp)
	if derr != nil {
		s.CancelWrite(1)
	} else {
		s.Close()
	}
	up := <-upDone
	tcp.Close()
	p.mu.Lock()
	p.open--
	p.mu.Unlock()
	emit(map[string]any{"event": "tunnel_end", "n": n, "stream": id, "up": up, "down": down})
}

func (p *tunnelPeer) closeAll(code uint64, reason string) {
	p.mu.Lock()
	conns := make([]quic.Connection, 0, len(p.conns))
	for _, c := range p.conns {
		conns = append(conns, c)
	}
	p.mu.Unlock()
	for _, c := range conns {
		c.CloseWithError(quic.ApplicationErrorCode(code), reason)
	}
}

func (p *tunnelPeer) run(c tunnelCommand) {
	if c.B64 != "" {
		raw, _ := base64.StdEncoding.DecodeString(c.B64)
		c.Reply = string(raw)
	}
	sc := script{reply: c.Reply, noReply: c.NoReply, delay: time.Duration(c.DelayMs) * time.Millisecond,
		target: c.Target}
	switch c.Cmd {
	case "auth":
		p.mu.Lock()
		p.auth = sc
		p.mu.Unlock()
		emit(map[string]any{"event": "ok"})
	case "service":
		p.mu.Lock()
		p.service = sc
		p.mu.Unlock()
		emit(map[string]any{"event": "ok"})
	case "close":
		p.closeAll(c.Code, c.Reason)
		emit(map[string]any{"event": "ok"})
	case "stop":
		// A server going away: its connections are told, then its socket is gone.
		p.closeAll(c.Code, c.Reason)
		p.mu.Lock()
		ln := p.ln
		p.ln = nil
		p.mu.Unlock()
		if ln != nil {
			ln.Close()
		}
		emit(map[string]any{"event": "stopped"})
	case "start":
		if err := p.listen(); err != nil {
			emit(map[string]any{"event": "error", "text": err.Error()})
		}
	case "stats":
		p.mu.Lock()
		ev := map[string]any{"event": "stats", "conns": p.count, "streams": p.streams, "open": p.open}
		p.mu.Unlock()
		emit(ev)
	default:
		emit(map[string]any{"event": "error", "text": "unknown command " + c.Cmd})
	}
}

func runTunnel(cert tls.Certificate, certDir string, idle time.Duration) {
	p := &tunnelPeer{
		tlsConf: &tls.Config{Certificates: []tls.Certificate{cert}, NextProtos: []string{"velquist-tunnel"}},
		conf:    &quic.Config{MaxIdleTimeout: idle},
		certDir: certDir,
		auth:    script{reply: "{\"status\":\"ok\"}\n"},
		service: script{reply: "{\"status\":\"connected\"}\n"},
		conns:   map[int]quic.Connection{},
	}
	if err := p.listen(); err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	readCommands(p.run)
}
