// The standard GLM families and links, computed as R's family objects
// compute them (the same thresholds), with what the adjustments need
// beyond them: mu'' of the link and V' of the variance.
#ifndef BROLVANE_GLM_FAMILY_H
#define BROLVANE_GLM_FAMILY_H

#define R_NO_REMAP
#include <Rinternals.h>
#include <Rmath.h>
#include <cfloat>
#include <cmath>

// the codes R passes: the order of their names there
enum tFamily { famBinomial = 1, famPoisson, famGaussian, famGamma, famInverseGaussian };
enum tLink { lnLogit = 1, lnProbit, lnCauchit, lnCloglog, lnIdentity, lnLog, lnSqrt,
             lnInvSquare, lnInverse };

// The family and link codes R passes, checked (an R error otherwise).
inline void familyCodes(SEXP codes, int *family, int *link)
{
    if (TYPEOF(codes) != INTSXP || XLENGTH(codes) != 2 || INTEGER(codes)[0] < famBinomial ||
        INTEGER(codes)[0] > famInverseGaussian || INTEGER(codes)[1] < lnLogit ||
        INTEGER(codes)[1] > lnInverse)
        Rf_error("'codes' must give a known family and link");
    *family = INTEGER(codes)[0];
    *link = INTEGER(codes)[1];
}

// A response of doubles, or of integers read as doubles (NA as NA): a
// binomial or Poisson fit on patterns reads an integer y without a copy.
struct tResponse {
    const double *d;
    const int *k;
    double operator[](R_xlen_t i) const
    {
        return d ? d[i] : k[i] == NA_INTEGER ? NA_REAL : (double) k[i];
    }
};

inline bool isResponse(SEXP y, R_xlen_t n)
{
    return (TYPEOF(y) == REALSXP || TYPEOF(y) == INTSXP) && XLENGTH(y) == n;
}

// y (checked by isResponse) as a response
inline tResponse responseOf(SEXP y)
{
    tResponse r;
    r.d = TYPEOF(y) == REALSXP ? REAL(y) : NULL;
    r.k = r.d ? NULL : INTEGER(y);
    return r;
}

// fmax(x, c) and fmin(x, c) for a bound c that is no NaN, without the
// call: a NaN x gives c, as there
inline double atLeast(double x, double c) { return x > c ? x : c; }
inline double atMost(double x, double c) { return x < c ? x : c; }

struct tLinkValues {
    double mu, mu1, mu2;
};

// mu, mu' and, with `second`, mu'' at eta (otherwise mu'' is not set)
inline tLinkValues linkValues(int link, double eta, bool second = true)
{
    const double eps = DBL_EPSILON;
    tLinkValues v;
    v.mu2 = 0;
    switch (link) {
    case lnLogit: {
        // stats' C code: clamped beyond |eta| = 30
        const bool out = eta < -30 || eta > 30;
        const double x = std::exp(eta), e = eta < -30 ? eps : (eta > 30 ? 1 / eps : x);
        v.mu = e / (1 + e);
        v.mu1 = out ? eps : x / ((1 + x) * (1 + x));
        if (second) {
            // plogis(eta) as Rmath computes it, without its checks: 1 at +Inf,
            // 0 at -Inf, NaN at NaN
            const double p = 1 / (1 + std::exp(-eta));
            v.mu2 = p * (1 - p) * (1 - 2 * p);
        }
        break;
    }
    case lnProbit: {
        const double t = 8.125890664701906; // -qnorm(eps)
        v.mu = pnorm5(atMost(atLeast(eta, -t), t), 0, 1, 1, 0);
        const double d = dnorm4(eta, 0, 1, 0);
        v.mu1 = atLeast(d, eps);
        v.mu2 = -eta * d;
        break;
    }
    case lnCauchit: {
        const double t = -qcauchy(eps, 0, 1, 1, 0);
        v.mu = pcauchy(atMost(atLeast(eta, -t), t), 0, 1, 1, 0);
        v.mu1 = atLeast(dcauchy(eta, 0, 1, 0), eps);
        v.mu2 = -2 * eta / (M_PI * (1 + eta * eta) * (1 + eta * eta));
        break;
    }
    case lnCloglog: {
        v.mu = atLeast(atMost(-std::expm1(-std::exp(eta)), 1 - eps), eps);
        const double e = atMost(eta, 700);
        v.mu1 = atLeast(std::exp(e) * std::exp(-std::exp(e)), eps);
        {
            // 0 where exp(eta) overflows, not 0 * Inf
            const double x = std::exp(eta), t = std::exp(eta - x);
            v.mu2 = t == 0 ? 0 : t * (1 - x);
        }
        break;
    }
    case lnIdentity:
        v.mu = eta;
        v.mu1 = 1;
        v.mu2 = 0;
        break;
    case lnLog: {
        // one exp() for both (the compiler may not merge calls that can set errno)
        const double e = std::exp(eta);
        v.mu = atLeast(e, eps);
        v.mu1 = v.mu;
        v.mu2 = e;
        break;
    }
    case lnSqrt:
        v.mu = eta * eta;
        v.mu1 = 2 * eta;
        v.mu2 = 2;
        break;
    case lnInvSquare:
        v.mu = 1 / std::sqrt(eta);
        v.mu1 = -1 / (2 * std::pow(eta, 1.5));
        v.mu2 = 0.75 * std::pow(eta, -2.5);
        break;
    default: // lnInverse
        v.mu = 1 / eta;
        v.mu1 = -1 / (eta * eta);
        v.mu2 = 2 / (eta * eta * eta);
        break;
    }
    return v;
}

// V(mu) and V'(mu)
inline void variance(int family, double mu, double *V, double *dV)
{
    switch (family) {
    case famBinomial:
        *V = mu * (1 - mu);
        *dV = 1 - 2 * mu;
        break;
    case famPoisson:
        *V = mu;
        *dV = 1;
        break;
    case famGaussian:
        *V = 1;
        *dV = 0;
        break;
    case famGamma:
        *V = mu * mu;
        *dV = 2 * mu;
        break;
    default: // famInverseGaussian
        *V = mu * mu * mu;
        *dV = 3 * mu * mu;
        break;
    }
}

// y log(y / mu), 0 at y = 0, as stats' binomial deviance takes it
inline double yLogY(double y, double mu)
{
    return y != 0 ? y * std::log(y / mu) : 0;
}

// The family's deviance contribution of one row, as its dev.resids()
inline double devResid(int family, double y, double mu, double wt)
{
    switch (family) {
    case famBinomial:
        return 2 * wt * (yLogY(y, mu) + yLogY(1 - y, 1 - mu));
    case famPoisson:
        return 2 * (y > 0 ? wt * (y * std::log(y / mu) - (y - mu)) : mu * wt);
    case famGaussian:
        return wt * (y - mu) * (y - mu);
    case famGamma:
        return -2 * wt * (std::log(y == 0 ? 1 : y / mu) - (y - mu) / mu);
    default: // famInverseGaussian
        return wt * (y - mu) * (y - mu) / (y * mu * mu);
    }
}

// The starting mean of one row as the standard binomial family's
// initialize takes it, (w y + 0.5) / (w + 1), and the Poisson's, y + 0.1
inline double startMean(int family, double w, double y)
{
    return family == famBinomial ? (w * y + 0.5) / (w + 1) : y + 0.1;
}

// Whether eta and its mean lie where the family and link are defined, as
// their valideta() and validmu() ask (and every value finite).
inline bool validPoint(int fam, int link, double eta, double mu)
{
    if (!std::isfinite(eta) || !std::isfinite(mu))
        return false;
    if ((link == lnSqrt || link == lnInvSquare) && !(eta > 0))
        return false;
    if (link == lnInverse && eta == 0)
        return false;
    if (fam == famBinomial)
        return mu > 0 && mu < 1;
    if (fam == famPoisson || fam == famGamma)
        return mu > 0;
    return true;
}

#endif
