#pragma once
// A throw-away certificate authority and a server certificate it signs, made with
// the openssl tool in a fresh temporary folder that is removed when the object goes.

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace brimlet::testpeers {

class TestCertificates {
 public:
  // san is the server certificate's subjectAltName list, e.g. "DNS:localhost,IP:127.0.0.1".
  explicit TestCertificates(const std::string& san) {
    char tmpl[] = "/tmp/brimlet-test-ca-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    dir = tmpl;
    ca_file = dir + "/ca.pem";
    cert_file = dir + "/server.pem";
    key_file = dir + "/server.key";
    other_ca_file = dir + "/other-ca.pem";
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    Run("openssl req -x509" + ec + "-keyout " + dir + "/ca.key -out " + ca_file +
        " -days 2 -subj '/CN=brimlet test CA' -addext basicConstraints=critical,CA:TRUE"
        " -addext keyUsage=critical,keyCertSign");
    Run("openssl req -x509" + ec + "-keyout " + dir + "/other-ca.key -out " + other_ca_file +
        " -days 2 -subj '/CN=brimlet other CA'");
    Run("openssl req" + ec + "-keyout " + key_file + " -out " + dir + "/server.csr -subj '/CN=localhost'");
    {
      std::ofstream ext(dir + "/ext.cnf");
      ext << "subjectAltName=" << san << "\nbasicConstraints=CA:FALSE\n"
          << "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n";
    }
    Run("openssl x509 -req -in " + dir + "/server.csr -CA " + ca_file + " -CAkey " + dir +
        "/ca.key -CAcreateserial -out " + cert_file + " -days 2 -extfile " + dir + "/ext.cnf");
  }
  ~TestCertificates() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;

  std::string dir;
  std::string ca_file;        // the CA that signed the server certificate
  std::string cert_file;      // server certificate
  std::string key_file;       // its key
  std::string other_ca_file;  // a CA that signed nothing here

 private:
  static void Run(const std::string& cmd) {
    if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + cmd);
  }
};

}  // namespace brimlet::testpeers
