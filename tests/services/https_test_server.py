#!/usr/bin/env python3
"""The HTTPS (and plain HTTP) server of the services' tests, on 127.0.0.1.

    https_test_server.py DOCROOT

Makes a self-signed certificate for 127.0.0.1 in DOCROOT/tls (cert.pem is the
one to trust), listens on two free ports and prints "https=PORT http=PORT"
once both are ready. It ends when its standard input closes.

What a request for PATH (the query is ignored) gets, from files the tests
write below DOCROOT/www:
  PATH.redirect  -> 302 to the address the file holds
  PATH           -> its bytes, with the status in PATH.status (default 200);
                    with PATH.truncate present, the connection closes after
                    half of the announced length
  nothing        -> 404 "no such document"
Every request line is appended to DOCROOT/requests.log ("GET /path?query");
a POST's body and Content-Type go to DOCROOT/last-post.body and
DOCROOT/last-post.type.
"""
import os
import ssl
import subprocess
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

docroot = os.path.abspath(sys.argv[1])
www = os.path.join(docroot, "www")
log_lock = threading.Lock()


def write_file(name, data):
    temp = os.path.join(docroot, name + ".part")
    with open(temp, "wb") as f:
        f.write(data)
    os.replace(temp, os.path.join(docroot, name))


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):
        pass

    def answer(self, method):
        with log_lock:
            with open(os.path.join(docroot, "requests.log"), "a") as log:
                log.write(f"{method} {self.path}\n")
        if method == "POST":
            length = int(self.headers.get("Content-Length", "0"))
            body = self.rfile.read(length)
            write_file("last-post.type", self.headers.get("Content-Type", "").encode())
            write_file("last-post.body", body)
        path = urlsplit(self.path).path
        if ".." in path.split("/"):
            return self.send_body(400, b"bad path")
        local = os.path.join(www, path.lstrip("/"))
        if os.path.isfile(local + ".redirect"):
            with open(local + ".redirect") as f:
                location = f.read().strip()
            self.send_response(302)
            self.send_header("Location", location)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if not os.path.isfile(local):
            return self.send_body(404, b"no such document: " + path.encode())
        with open(local, "rb") as f:
            body = f.read()
        status = 200
        if os.path.isfile(local + ".status"):
            with open(local + ".status") as f:
                status = int(f.read().strip())
        if os.path.exists(local + ".truncate"):
            self.send_response(status)
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            self.close_connection = True
            return
        self.send_body(status, body)

    def send_body(self, status, body):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        self.answer("GET")

    def do_POST(self):
        self.answer("POST")


def make_certificate():
    tls = os.path.join(docroot, "tls")
    os.makedirs(tls, exist_ok=True)
    cert = os.path.join(tls, "cert.pem")
    key = os.path.join(tls, "key.pem")
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
         "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost",
         "-keyout", key, "-out", cert],
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    return cert, key


def main():
    os.makedirs(www, exist_ok=True)
    cert, key = make_certificate()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(cert, key)
    secure = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    secure.socket = context.wrap_socket(secure.socket, server_side=True)
    plain = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    for server in (secure, plain):
        threading.Thread(target=server.serve_forever, daemon=True).start()
    print(f"https={secure.server_address[1]} http={plain.server_address[1]}", flush=True)
    # Until whoever started us goes away.
    sys.stdin.buffer.read()


if __name__ == "__main__":
    main()
