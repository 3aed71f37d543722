// The kubelet suite's plugin registrar, in place of node-driver-registrar: it
// asks the driver for its name (GetPluginInfo), then serves the kubelet's
// plugin registration service on <kubelet>/plugins_registry/<name>-reg.sock,
// telling the kubelet where the driver's socket is. It exits non-zero when the
// kubelet reports that registration failed, and removes its socket on SIGTERM.
//
//	orvex-kube-registrar <driver-socket> <plugins-registry-dir>
//
// Built in GOPATH mode inside the Kubernetes source tree, so the registration
// API, the CSI API and gRPC all come from that release's vendor directory.
package main

import (
	"context"
	"fmt"
	"net"
	"os"
	"os/signal"
	"path/filepath"
	"syscall"
	"time"

	"github.com/container-storage-interface/spec/lib/go/csi"
	"google.golang.org/grpc"
	registration "k8s.io/kubelet/pkg/apis/pluginregistration/v1"
)

type registrar struct {
	name, endpoint string
	failed         chan string
}

func (r *registrar) GetInfo(context.Context, *registration.InfoRequest) (*registration.PluginInfo, error) {
	return &registration.PluginInfo{
		Type:              registration.CSIPlugin,
		Name:              r.name,
		Endpoint:          r.endpoint,
		SupportedVersions: []string{"1.0.0"},
	}, nil
}

func (r *registrar) NotifyRegistrationStatus(_ context.Context, s *registration.RegistrationStatus) (*registration.RegistrationStatusResponse, error) {
	if s.PluginRegistered {
		fmt.Printf("registrar: the kubelet registered %s\n", r.name)
	} else {
		r.failed <- s.Error
	}
	return &registration.RegistrationStatusResponse{}, nil
}

// The driver may still be starting: retry until it answers.
func driverName(socket string) (string, error) {
	deadline := time.Now().Add(60 * time.Second)
	for {
		ctx, cancel := context.WithTimeout(context.Background(), 5*time.Second)
		conn, err := grpc.DialContext(ctx, "unix://"+socket, grpc.WithInsecure(), grpc.WithBlock())
		if err == nil {
			var info *csi.GetPluginInfoResponse
			info, err = csi.NewIdentityClient(conn).GetPluginInfo(ctx, &csi.GetPluginInfoRequest{})
			conn.Close()
			if err == nil {
				cancel()
				return info.GetName(), nil
			}
		}
		cancel()
		if time.Now().After(deadline) {
			return "", fmt.Errorf("GetPluginInfo on %s: %v", socket, err)
		}
		time.Sleep(500 * time.Millisecond)
	}
}

func main() {
	if len(os.Args) != 3 {
		fmt.Fprintln(os.Stderr, "usage: orvex-kube-registrar <driver-socket> <plugins-registry-dir>")
		os.Exit(2)
	}
	driverSocket, registry := os.Args[1], os.Args[2]
	name, err := driverName(driverSocket)
	if err != nil {
		fmt.Fprintln(os.Stderr, "registrar:", err)
		os.Exit(1)
	}
	socket := filepath.Join(registry, name+"-reg.sock")
	os.Remove(socket)
	listener, err := net.Listen("unix", socket)
	if err != nil {
		fmt.Fprintln(os.Stderr, "registrar:", err)
		os.Exit(1)
	}
	r := &registrar{name: name, endpoint: driverSocket, failed: make(chan string, 1)}
	server := grpc.NewServer()
	registration.RegisterRegistrationServer(server, r)
	go server.Serve(listener)
	fmt.Printf("registrar: serving %s for %s at %s\n", socket, name, driverSocket)

	signals := make(chan os.Signal, 1)
	signal.Notify(signals, syscall.SIGTERM, syscall.SIGINT)
	code := 0
	select {
	case <-signals:
	case e := <-r.failed:
		fmt.Fprintln(os.Stderr, "registrar: the kubelet refused the plugin:", e)
		code = 1
	}
	server.Stop()
	os.Remove(socket)
	os.Exit(code)
}
