#!/usr/bin/env python3
# How fast the printer application answers one client while another holds idle connections:
# starts a server with the open-files limit given (as its systemd unit's LimitNOFILE sets it),
# opens that many idle connections from 127.0.0.1, counts those the server holds, then times
# 20 Get-Printer-Attributes from 127.0.0.2 on raw sockets. A person runs it, as root (prlimit
# raises the hard limit); it is no test.
#
#   bench/connections.py PROGRAM OPEN_FILES CONNECTIONS [NAME=VALUE ...]
#   bench/connections.py build/printer_app/voltena-printer-app 4096 900 max-connections-per-address=1000
#
# NAME=VALUE are more server options (-o). The server runs under a name and in a scratch
# directory of its own, and is stopped at the end.
import os, select, shutil, socket, statistics, struct, subprocess, sys, tempfile, time

program, open_files, count = os.path.abspath(sys.argv[1]), sys.argv[2], int(sys.argv[3])
scratch = tempfile.mkdtemp(prefix='voltena-connections-')
name = 'voltena-bench-' + os.path.basename(scratch).rsplit('-', 1)[1]
link = os.path.join(scratch, name)
os.symlink(program, link)
probe = socket.socket(); probe.bind(('127.0.0.1', 0)); port = probe.getsockname()[1]; probe.close()
environment = dict(os.environ, HOME=scratch, TMPDIR=scratch)
options = ['server-port=%d' % port, 'listen-hostname=127.0.0.1', 'spool-directory=' + scratch + '/spool',
           'log-file=' + scratch + '/server.log', 'log-level=warn'] + sys.argv[4:]
server = subprocess.Popen(['prlimit', '--nofile=%s:%s' % (open_files, open_files), link, 'server'] +
                          [word for option in options for word in ('-o', option)], env=environment,
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def attribute(tag, name, value):
    return struct.pack('>BH', tag, len(name)) + name + struct.pack('>H', len(value)) + value


def answered(connection, request):
    connection.sendall(request)
    data = b''
    while b'\r\n\r\n' not in data or len(data.split(b'\r\n\r\n', 1)[1]) < 8:
        chunk = connection.recv(4096)
        if not chunk:
            return False
        data += chunk
    return data.startswith(b'HTTP/1.1 200') and data.split(b'\r\n\r\n', 1)[1][2:4] == b'\0\0'


try:
    for _ in range(400):
        try:
            socket.create_connection(('127.0.0.1', port), 0.2).close()
            break
        except OSError:
            time.sleep(0.05)
    subprocess.run([link, 'add', '-d', 'photo', '-m', 'voltena', '-v', 'socket://127.0.0.1:9'], env=environment,
                   check=True, timeout=60, stdout=subprocess.DEVNULL)
    uri = ('ipp://127.0.0.1:%d/ipp/print/photo' % port).encode()
    body = (struct.pack('>BBHI', 2, 0, 0x000B, 1) + b'\x01' + attribute(0x47, b'attributes-charset', b'utf-8') +
            attribute(0x48, b'attributes-natural-language', b'en') + attribute(0x45, b'printer-uri', uri) +
            attribute(0x44, b'requested-attributes', b'printer-state') + b'\x03')
    request = (b'POST /ipp/print/photo HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: application/ipp\r\n'
               b'Content-Length: %d\r\n\r\n' % (port, len(body))) + body
    idle = []
    for _ in range(count):
        connection = socket.socket()
        connection.bind(('127.0.0.1', 0))
        connection.connect(('127.0.0.1', port))
        idle.append(connection)
    time.sleep(1.0)
    held = sum(1 for connection in idle if not select.select([connection], [], [], 0)[0])
    # Unanswered within 35 s (PAPPL drops an idle connection after 30) counts as never; three
    # of those end the timing.
    times = []
    while len(times) < 20 and times.count(float('inf')) < 3:
        other = socket.socket()
        other.bind(('127.0.0.2', 0))
        other.settimeout(35)
        start = time.perf_counter()
        try:
            other.connect(('127.0.0.1', port))
            ok = answered(other, request)
        except OSError:
            ok = False
        times.append((time.perf_counter() - start) * 1000 if ok else float('inf'))
        other.close()
    print('open files %s, %d idle connections from 127.0.0.1, %d held by the server; Get-Printer-Attributes '
          'from 127.0.0.2 answered %d/%d, median %.2f ms, slowest %.2f ms' %
          (open_files, count, held, sum(t != float('inf') for t in times), len(times), statistics.median(times),
           max(times)))
    for connection in idle:
        connection.close()
finally:
    subprocess.run([link, 'shutdown'], env=environment, timeout=60, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    try:
        server.wait(30)
    except subprocess.TimeoutExpired:
        server.kill()
        server.wait()
    # What PAPPL's main loop keeps for a program of this name when run as root.
    for path in ('/var/lib/%s.state' % name, '/run/%s.sock' % name):
        if os.path.exists(path):
            os.unlink(path)
    shutil.rmtree(scratch, ignore_errors=True)
