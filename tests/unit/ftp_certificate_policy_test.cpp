// Which certificate faults each of the user's opt-ins accepts.
#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include "engine/ftp/tls.h"

namespace wendmark::ftp {
namespace {

// Runs a table of OpenSSL verification errors through CertificateErrorAccepted under five
// policies: no opt-in, each opt-in alone, and the three together. A row names the one opt-in that
// accepts its error, or kNever, so the same row checks both that the right opt-in lets the error
// through and that the other two still refuse it.
TEST(CertificatePolicyTest, EachOptInAcceptsItsOwnFaultsOnly) {
  enum Kind { kTrust, kValidity, kConstraints, kNever };
  struct Case {
    int error;
    Kind kind;
  };
  const Case cases[] = {
      {X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, kTrust},
      {X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, kTrust},
      {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, kTrust},
      {X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE, kTrust},
      {X509_V_ERR_CERT_HAS_EXPIRED, kValidity},
      {X509_V_ERR_CERT_NOT_YET_VALID, kValidity},
      {X509_V_ERR_HOSTNAME_MISMATCH, kConstraints},
      {X509_V_ERR_IP_ADDRESS_MISMATCH, kConstraints},
      {X509_V_ERR_INVALID_PURPOSE, kConstraints},
      {X509_V_ERR_INVALID_CA, kConstraints},
      {X509_V_ERR_CERT_SIGNATURE_FAILURE, kNever},
      {X509_V_ERR_CERT_REVOKED, kNever},
      {X509_V_ERR_CERT_REJECTED, kNever},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(X509_verify_cert_error_string(c.error));
    EXPECT_FALSE(CertificateErrorAccepted(CertificatePolicy{}, c.error));
    // The opt-ins are set by position as trust, validity, constraints. Reordering these bools in
    // CertificatePolicy would still compile, but would test the wrong opt-in.
    EXPECT_EQ(CertificateErrorAccepted({true, false, false, {}}, c.error), c.kind == kTrust);
    EXPECT_EQ(CertificateErrorAccepted({false, true, false, {}}, c.error), c.kind == kValidity);
    EXPECT_EQ(CertificateErrorAccepted({false, false, true, {}}, c.error), c.kind == kConstraints);
    EXPECT_EQ(CertificateErrorAccepted({true, true, true, {}}, c.error), c.kind != kNever);
  }
}

}  // namespace
}  // namespace wendmark::ftp
