"""A Dovecot of a test's own: one user with a static password, one mail location, its files in a
scratch folder, IMAP on 127.0.0.1 and free ports, run as the test's user (as nobody when the test
runs as root, since Dovecot runs no mail process as root), stopped by the test. With a certificate
it serves IMAPS and STARTTLS and takes no password in plain text; without one, plain IMAP only.
make_ca gives a throwaway CA and a certificate it signed for localhost.

Used by tests/imap/check_imap.py (and through it tests/ui/options/imap_server.py and
bench/imap/run) and by tests/container/check_mail_programs.py.
"""
import os
import pwd
import shutil
import socket
import subprocess
import tempfile
import time

DOVECOT = "/usr/sbin/dovecot"


def installed():
    return os.path.exists(DOVECOT)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_ca(work):
    """A CA, and a certificate it signed for localhost only (not for 127.0.0.1)."""
    ca_key, ca, key, csr, cert = (os.path.join(work, n) for n in ("ca.key", "ca.pem", "srv.key", "srv.csr", "srv.pem"))
    run = lambda *a: subprocess.run(a, check=True, capture_output=True)
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca, "-days", "2",
        "-subj", "/CN=Tarnwick test CA")
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=localhost")
    ext = os.path.join(work, "ext.cnf")
    with open(ext, "w") as f:
        f.write("subjectAltName=DNS:localhost\n")
    run("openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out", cert,
        "-days", "2", "-extfile", ext)
    return ca, cert, key


class Dovecot:
    """`port` serves IMAPS when `tls` (a certificate and key file) is given, with STARTTLS on
    `starttls_port`; else plain IMAP. `quota`: a storage limit such as "60k"."""

    def __init__(self, work, location, password, tls=None, quota=None):
        self.work = work
        self.port = free_port()
        self.starttls_port = free_port() if tls else None
        # Sockets live in a short path of their own: a socket's path has at most 107 bytes.
        self.run = tempfile.mkdtemp(prefix="tarnwick-dovecot-")
        os.makedirs(os.path.join(work, "home"), exist_ok=True)
        if os.getuid() == 0:
            user, group = "nobody", "nogroup"
            subprocess.run(["chown", "-R", "nobody:nogroup", work, self.run], check=True)
            os.chmod(work, 0o755)
            os.chmod(self.run, 0o755)
        else:
            user = group = pwd.getpwuid(os.getuid()).pw_name
        if tls:
            cert, key = tls
            security = f"ssl = required\nssl_cert = <{cert}\nssl_key = <{key}\n"
            listeners = f"""  inet_listener imap {{
    address = 127.0.0.1
    port = {self.starttls_port}
  }}
  inet_listener imaps {{
    address = 127.0.0.1
    port = {self.port}
  }}"""
        else:
            security = "ssl = no\ndisable_plaintext_auth = no\n"
            listeners = f"""  inet_listener imap {{
    address = 127.0.0.1
    port = {self.port}
  }}
  inet_listener imaps {{
    port = 0
  }}"""
        quota_conf = ""
        if quota:
            quota_conf = f"""mail_plugins = $mail_plugins quota
protocol imap {{
  mail_plugins = $mail_plugins imap_quota
}}
plugin {{
  quota = count:User quota
  quota_rule = *:storage={quota}
  quota_vsizes = yes
}}
"""
        self.conf = os.path.join(work, "dovecot.conf")
        with open(self.conf, "w") as f:
            f.write(f"""base_dir = {self.run}
state_dir = {self.run}
log_path = {work}/log
{security}protocols = imap
listen = 127.0.0.1
first_valid_uid = 1
default_login_user = {user}
default_internal_user = {user}
default_internal_group = {group}
auth_mechanisms = plain login
mail_location = {location}
passdb {{
  driver = static
  args = password={password}
}}
userdb {{
  driver = static
  args = uid={user} gid={group} home={work}/home
}}
namespace inbox {{
  inbox = yes
  separator = /
}}
service imap-login {{
  chroot =
{listeners}
}}
service anvil {{
  chroot =
}}
{quota_conf}""")
        self.process = subprocess.Popen([DOVECOT, "-F", "-c", self.conf], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        for _ in range(200):
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        self.stop()
        raise RuntimeError("Dovecot did not start: " + self.log())

    def log(self):
        try:
            with open(os.path.join(self.work, "log"), errors="replace") as f:
                return f.read()[-2000:]
        except OSError:
            return ""

    def doveadm(self, *args):
        return subprocess.run(["doveadm", "-c", self.conf, *args], capture_output=True, text=True, timeout=300)

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        shutil.rmtree(self.run, ignore_errors=True)
