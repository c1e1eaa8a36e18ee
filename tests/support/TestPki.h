// A throw-away public-key infrastructure for TLS tests, made by openssl in a
// scratch folder: a CA, a second CA that vouches for nothing here, and
// certificates signed by the first: the server's (localhost, 127.0.0.1),
// one for another host, an expired one, and a client's.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace varlo::test_support {

class TestPki {
 public:
  TestPki() {
    char tmpl[] = "/tmp/varlo-pki-XXXXXX";
    dir_ = mkdtemp(tmpl) ? tmpl : "";
    const std::string script = R"(set -e
cd "$0"
q() { "$@" >/dev/null 2>&1; }
key="-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
for ca in ca otherca; do q openssl req -x509 $key -keyout $ca.key -out $ca.pem -days 2 -subj "/CN=Test $ca"; done
printf '[ca]\ndefault_ca=t\n[t]\ndatabase=index.txt\nnew_certs_dir=.\nserial=serial\ndefault_md=sha256\npolicy=p\ncopy_extensions=copy\nunique_subject=no\n[p]\ncommonName=supplied\n' > ca.cnf
: > index.txt; echo 01 > serial
cert() {
  q openssl req $key -keyout $1.key -out $1.csr -subj "/CN=$2" -addext "subjectAltName=$3"
  q openssl ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -in $1.csr -out $1.pem -startdate $4 -enddate $5
}
cert server localhost "DNS:localhost,IP:127.0.0.1" 20200101000000Z 20991231000000Z
cert other otherhost "DNS:otherhost" 20200101000000Z 20991231000000Z
cert expired localhost "DNS:localhost,IP:127.0.0.1" 20200101000000Z 20200102000000Z
cert client client "DNS:client" 20200101000000Z 20991231000000Z
)";
    ok_ = !dir_.empty() && std::system(("sh -c '" + Escaped(script) + "' " + dir_).c_str()) == 0;
  }
  ~TestPki() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  bool Ok() const { return ok_; }
  // NAME.pem and NAME.key: ca, otherca, server, other, expired, client.
  std::string Pem(const std::string& name) const { return dir_ + "/" + name + ".pem"; }
  std::string Key(const std::string& name) const { return dir_ + "/" + name + ".key"; }

 private:
  static std::string Escaped(const std::string& s) {
    std::string out;
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out;
  }
  std::string dir_;
  bool ok_ = false;
};

}  // namespace varlo::test_support
