// The fitter's step for the standard families and links: the working
// quantities and the adjustment's terms in one pass over the rows, into
// blocks that live for the call, then the step that brStep takes.
#include "qr_core.h"
#include "br_step.h"
#include "glm_family.h"
#include "named_list.h"
#include <cfloat>
#include <cmath>

// the codes of the types, as R passes them
enum tType { tyML = 0, tyMean, tyMedian, tyMixed, tyJeffreys };

static const double *vecArg(SEXP v, R_xlen_t n, const char *name)
{
    if (TYPEOF(v) != REALSXP || XLENGTH(v) != n)
        Rf_error("'%s' must be a double vector of length %.0f", name, (double) n);
    return REAL(v);
}

static double numArg(SEXP v, const char *name)
{
    if (TYPEOF(v) != REALSXP || XLENGTH(v) != 1 || !R_FINITE(REAL(v)[0]))
        Rf_error("'%s' must be one finite number", name);
    return REAL(v)[0];
}

static bool flagArg(SEXP v, const char *name)
{
    if (TYPEOF(v) != LGLSXP || XLENGTH(v) != 1 || LOGICAL(v)[0] == NA_LOGICAL)
        Rf_error("'%s' must be TRUE or FALSE", name);
    return LOGICAL(v)[0];
}

// X: the model matrix; y, weights, eta, offset: the data and the linear
// predictor; codes: the family and the link; type, a: the estimator; phi:
// the dispersion the adjustment is proportional to (0 for none); full: the
// working response whole (the coefficients) or the residual (the step);
// newton: the observed information's share too. Returns list(step, w, ok,
// resid): brStep's result (NULL where rank deficient), the working weights
// and whether each row counts, and ||residual working response||.
extern "C" SEXP brFamilyStep(SEXP X, SEXP y, SEXP weights, SEXP eta, SEXP offset, SEXP codes,
                             SEXP type, SEXP a, SEXP phi, SEXP full, SEXP newton, SEXP tol,
                             SEXP qr)
{
    int n, p;
    brStepDims(X, &n, &p);
    const double *yy = vecArg(y, n, "y"), *pw = vecArg(weights, n, "weights"),
                 *et = vecArg(eta, n, "eta"), *of = vecArg(offset, n, "offset");
    int fam, link;
    familyCodes(codes, &fam, &link);
    if (TYPEOF(type) != INTSXP || XLENGTH(type) != 1 || INTEGER(type)[0] < tyML ||
        INTEGER(type)[0] > tyJeffreys)
        Rf_error("'type' must be the code of a type");
    const int ty = INTEGER(type)[0];
    const double pa = numArg(a, "a"), ph = numArg(phi, "phi");
    const bool whole = flagArg(full, "full"), obs = flagArg(newton, "newton");
    bool useQR;
    const double tl = brStepTol(tol, qr, &useQR);

    SEXP w = PROTECT(Rf_allocVector(REALSXP, n));
    SEXP ok = PROTECT(Rf_allocVector(LGLSXP, n));
    double *ww = REAL(w);
    int *okk = LOGICAL(ok);
    double *sw = (double *) R_alloc(n, sizeof(double)), *t = (double *) R_alloc(n, sizeof(double)),
           *ah = (double *) R_alloc(n, sizeof(double));
    double *vm = ty == tyMedian ? (double *) R_alloc(n, sizeof(double)) : NULL;
    double *dw = obs && !whole ? (double *) R_alloc(n, sizeof(double)) : NULL;
    double wmax = 0, scale = 0, ssq = 1;
    for (int i = 0; i < n; i++) {
        const tLinkValues lv = linkValues(link, et[i]);
        double V, dV;
        variance(fam, lv.mu, &V, &dV);
        ww[i] = pw[i] * lv.mu1 * lv.mu1 / V;
        okk[i] = pw[i] > 0 && ww[i] > 0 && R_FINITE(ww[i]);
        if (okk[i] && ww[i] > wmax)
            wmax = ww[i];
        sw[i] = okk[i] ? std::sqrt(ww[i]) : 0;
        const double rw = okk[i] ? sw[i] * (yy[i] - lv.mu) / lv.mu1 : 0;
        t[i] = whole && okk[i] ? rw + sw[i] * (et[i] - of[i]) : rw;
        // ||rw||, scaled as dnrm2 keeps it
        const double r = std::fabs(rw);
        if (r > scale) {
            ssq = 1 + ssq * (scale / r) * (scale / r);
            scale = r;
        } else if (r > 0) {
            ssq += (r / scale) * (r / scale);
        }
        // ah and vm per unit of phi / sw until the largest weight is known
        ah[i] = ty == tyML ? 0
                : ty == tyJeffreys ? pa * (2 * lv.mu2 / lv.mu1 - dV * lv.mu1 / V)
                : lv.mu2 / (2 * lv.mu1);
        if (vm)
            vm[i] = lv.mu1 * dV / (6 * V) - lv.mu2 / (2 * lv.mu1);
        if (dw)
            dw[i] = okk[i] ? (yy[i] - lv.mu) * (lv.mu2 / (lv.mu1 * lv.mu1) - dV / V) : 0;
    }
    const double resid = scale == 0 ? 0 : scale * std::sqrt(ssq);
    // rows whose leverage is rounding noise take no adjustment
    const double floorW = DBL_EPSILON * wmax;
    for (int i = 0; i < n; i++) {
        const bool lev = okk[i] && ww[i] > floorW;
        ah[i] = lev ? ph * ah[i] / sw[i] : 0;
        if (vm)
            vm[i] = lev ? ph * vm[i] / sw[i] : 0;
    }

    SEXP step = PROTECT(brStepCore(X, n, p, sw, t, ah, vm, dw, tl, useQR));
    SEXP rs = PROTECT(Rf_ScalarReal(resid));
    const char *names[] = {"step", "w", "ok", "resid"};
    const SEXP values[] = {step, w, ok, rs};
    SEXP out = namedList(4, names, values);
    UNPROTECT(4);
    return out;
}

// Whether eta and its mean lie where the family and link are defined, as
// their valideta() and validmu() ask (and every value finite).
static bool validPoint(int fam, int link, double eta, double mu)
{
    if (!R_FINITE(eta) || !R_FINITE(mu))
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

// The linear predictor offset + X beta, whether it is valid, and for the
// dispersion the sum over the rows that count of q_i, the deviance
// contribution plus 2 m_i for Gamma: what each point of the iteration
// needs before its step, without the means as a vector.
extern "C" SEXP brFamilyEta(SEXP X, SEXP beta, SEXP offset, SEXP y, SEXP weights, SEXP codes,
                            SEXP disp)
{
    int n, p;
    brStepDims(X, &n, &p);
    const double *b = vecArg(beta, p, "beta"), *of = vecArg(offset, n, "offset"),
                 *yy = vecArg(y, n, "y"), *pw = vecArg(weights, n, "weights");
    int fam, link;
    familyCodes(codes, &fam, &link);
    const bool dsp = flagArg(disp, "disp");
    SEXP eta = PROTECT(Rf_allocVector(REALSXP, n));
    double *e = REAL(eta);
    F77_CALL(dcopy)(&n, of, &iOne, e, &iOne);
    F77_CALL(dgemv)(N, &n, &p, &dOne, REAL(X), &n, b, &iOne, &dOne, e, &iOne FCONE);
    bool valid = true;
    double q = 0;
    for (int i = 0; i < n; i++) {
        const double mu = linkValues(link, e[i], false).mu;
        if (!validPoint(fam, link, e[i], mu))
            valid = false;
        if (dsp && pw[i] > 0)
            q += devResid(fam, yy[i], mu, pw[i]) + (fam == famGamma ? 2 * pw[i] : 0);
    }
    SEXP ok = PROTECT(Rf_ScalarLogical(valid));
    SEXP qs = PROTECT(Rf_ScalarReal(q));
    const char *names[] = {"eta", "valid", "qsum"};
    const SEXP values[] = {eta, ok, qs};
    SEXP out = namedList(3, names, values);
    UNPROTECT(3);
    return out;
}
