// The glm object's per-row pieces for the standard families, in one pass
// over the rows: fitted means, working residuals, the deviance and the
// AIC, computed as the family objects compute them.
#include "brolvane.h"
#include "glm_family.h"
#include "named_list.h"
#include "br_step.h"
#include <Rmath.h>
#include <cmath>

static const double *rowsArg(SEXP v, R_xlen_t n, const char *name)
{
    if (TYPEOF(v) != REALSXP || XLENGTH(v) != n)
        Rf_error("'%s' must be a double vector of length %.0f", name, (double) n);
    return REAL(v);
}

// dbinom(x, 1, p, log = TRUE) for x of 0 or 1: Rmath takes log(1 - p) and
// log(p) themselves away from 0 and 1, and is called only near them
static inline double logBernoulli(int x, double p)
{
    const double q = 1 - p;
    if (x == 0 ? p >= 0.1 && q > 0 : q >= 0.1 && p > 0)
        return std::log(x == 0 ? q : p);
    return Rf_dbinom(x, 1, p, 1);
}

// The rows' pieces; g: NULL, or for rows that fall into covariate patterns
// the (1-based) pattern of each row. A pattern's rows share its linear
// predictor, and then its mean, mu', and for Bernoulli rows (and counts of
// 0 and 1) their deviance and log-likelihood terms, computed once: each
// row's values are those of its own computation, bit for bit, and a row
// whose linear predictor is not its pattern's is computed on its own.
//
// With `shift` (one number) eta holds the offsets, and each row's linear
// predictor is its offset plus shift, as R adds them, in one pattern with
// every other row: the null model's, without a vector of its predictors.
static SEXP rowPieces(SEXP eta, SEXP y, SEXP weights, SEXP m, SEXP codes, SEXP full, SEXP g,
                      SEXP shift = R_NilValue)
{
    if (TYPEOF(eta) != REALSXP)
        Rf_error("'eta' must be a double vector");
    const R_xlen_t n = XLENGTH(eta);
    const double *eo = REAL(eta), *yy = rowsArg(y, n, "y"), *wt = rowsArg(weights, n, "weights"),
                 *mm = rowsArg(m, n, "m");
    const bool shifted = !Rf_isNull(shift);
    const double sh = shifted ? REAL(shift)[0] : 0;
    auto E = [eo, shifted, sh](R_xlen_t i) { return shifted ? eo[i] + sh : eo[i]; };
    int fam, link;
    familyCodes(codes, &fam, &link);
    if (TYPEOF(full) != LGLSXP || XLENGTH(full) != 1 || LOGICAL(full)[0] == NA_LOGICAL)
        Rf_error("'full' must be TRUE or FALSE");
    const bool all = LOGICAL(full)[0];
    const int *gi = NULL;
    int G = shifted ? 1 : 0;
    if (!shifted && !Rf_isNull(g)) {
        if (TYPEOF(g) != INTSXP || XLENGTH(g) != n)
            Rf_error("'g' must be an integer vector of length %.0f", (double) n);
        gi = INTEGER(g);
        for (R_xlen_t i = 0; i < n; i++) {
            if (gi[i] == NA_INTEGER || gi[i] < 1)
                Rf_error("'g' must hold patterns numbered from 1");
            if (gi[i] > G)
                G = gi[i];
        }
    }
    // per pattern: its linear predictor (NaN until a row sets it), mean, mu',
    // and the deviance (without the weight) and log-likelihood terms of y = 0
    // and y = 1 with one trial
    const bool counts = fam == famBinomial || fam == famPoisson;
    double *pe = NULL, *pm = NULL, *p1 = NULL, *pd = NULL, *pl = NULL;
    if (G > 0) {
        pe = (double *) R_alloc((size_t) G, 5 * sizeof(double));
        pm = pe + G;
        p1 = pm + G;
        pd = p1 + G;   // 2 G: y = 0, y = 1
        for (int k = 0; k < G; k++)
            pe[k] = R_NaN;
        pl = counts ? (double *) R_alloc((size_t) G, 2 * sizeof(double)) : NULL;
    }

    SEXP mu = PROTECT(Rf_allocVector(REALSXP, all ? n : 0));
    SEXP res = PROTECT(Rf_allocVector(REALSXP, all ? n : 0));
    double *mup = REAL(mu), *rp = REAL(res);
    double dev = 0, ll = 0, swt = 0, slogy = 0, slogw = 0;
    for (R_xlen_t i = 0; i < n; i++) {
        // the pattern's values where the row has its linear predictor
        const double ei = E(i);
        const int k = gi ? gi[i] - 1 : shifted ? 0 : -1;
        const bool cached = k >= 0 && ei == pe[k];
        if (k >= 0 && !cached && !std::isnan(ei)) {
            const tLinkValues lv = linkValues(link, ei, false);
            pe[k] = ei;
            pm[k] = lv.mu;
            p1[k] = lv.mu1;
            // what devResid() multiplies by the weight at y = 0 and y = 1
            pd[2 * k] = fam == famBinomial ? yLogY(0, lv.mu) + yLogY(1, 1 - lv.mu) : lv.mu;
            pd[2 * k + 1] = fam == famBinomial ? yLogY(1, lv.mu) + yLogY(0, 1 - lv.mu)
                                               : 1 * std::log(1 / lv.mu) - (1 - lv.mu);
            if (pl) {
                pl[2 * k] = fam == famBinomial ? logBernoulli(0, lv.mu) : Rf_dpois(0, lv.mu, 1);
                pl[2 * k + 1] = fam == famBinomial ? logBernoulli(1, lv.mu) : Rf_dpois(1, lv.mu, 1);
            }
        }
        const bool own = !(k >= 0 && ei == pe[k]);
        tLinkValues lv;
        if (own) {
            lv = linkValues(link, ei, false);
        } else {
            lv.mu = pm[k];
            lv.mu1 = p1[k];
        }
        // a 0 or 1 response: the cached terms, as devResid() would sum them
        const int y01 = own ? -1 : yy[i] == 0 ? 0 : yy[i] == 1 ? 1 : -1;
        if (!counts || y01 < 0)
            dev += devResid(fam, yy[i], lv.mu, wt[i]);
        else
            dev += fam == famBinomial ? 2 * wt[i] * pd[2 * k + y01]
                   : 2 * (y01 ? wt[i] * pd[2 * k + 1] : pd[2 * k] * wt[i]);
        if (!all)
            continue;
        mup[i] = lv.mu;
        rp[i] = (yy[i] - lv.mu) / lv.mu1;
        swt += wt[i];
        switch (fam) {
        case famBinomial:
            if (mm[i] > 0)
                ll += wt[i] / mm[i] *
                      (y01 >= 0 && mm[i] == 1 ? pl[2 * k + y01]
                       : mm[i] == 1 && (yy[i] == 0 || yy[i] == 1) ? logBernoulli(yy[i] == 1, lv.mu)
                       : Rf_dbinom(std::nearbyint(mm[i] * yy[i]), std::nearbyint(mm[i]), lv.mu, 1));
            break;
        case famPoisson:
            ll += (y01 >= 0 ? pl[2 * k + y01] : Rf_dpois(yy[i], lv.mu, 1)) * wt[i];
            break;
        case famGaussian:
            slogw += std::log(wt[i]);
            break;
        case famInverseGaussian:
            slogy += std::log(yy[i]) * wt[i];
            break;
        default:
            break;
        }
    }
    double aic = NA_REAL;
    if (all) {
        switch (fam) {
        case famBinomial:
        case famPoisson:
            aic = -2 * ll;
            break;
        case famGaussian:
            aic = n * (std::log(dev / n * 2 * M_PI) + 1) + 2 - slogw;
            break;
        case famGamma: {
            // the dispersion the AIC takes is the deviance's mean: a second pass
            const double disp = dev / swt;
            for (R_xlen_t i = 0; i < n; i++) {
                const double mi = linkValues(link, E(i), false).mu;
                ll += Rf_dgamma(yy[i], 1 / disp, mi * disp, 1) * wt[i];
            }
            aic = -2 * ll + 2;
            break;
        }
        default: // famInverseGaussian
            aic = swt * (1 + std::log(dev / swt * 2 * M_PI)) + 3 * slogy + 2;
            break;
        }
    }
    SEXP d = PROTECT(Rf_ScalarReal(dev));
    SEXP a = PROTECT(Rf_ScalarReal(aic));
    const char *names[] = {"mu", "residuals", "deviance", "aic"};
    const SEXP values[] = {mu, res, d, a};
    SEXP out = namedList(4, names, values);
    UNPROTECT(4);
    return out;
}

// eta, y, weights, m: the linear predictors, the response, the prior
// weights and, for the binomial AIC, the trials of each row; codes: the
// family and the link. With full FALSE only the deviance, for the null
// model. Returns list(mu, residuals, deviance, aic), the AIC without the
// 2 rank that glm.fit() adds.
extern "C" SEXP glmRows(SEXP eta, SEXP y, SEXP weights, SEXP m, SEXP codes, SEXP full)
{
    return rowPieces(eta, y, weights, m, codes, full, R_NilValue);
}

// The same for rows that fall into covariate patterns, g the (1-based)
// pattern of each row.
extern "C" SEXP glmPatternRows(SEXP eta, SEXP y, SEXP weights, SEXP m, SEXP codes, SEXP full,
                               SEXP g)
{
    return rowPieces(eta, y, weights, m, codes, full, g);
}

// What the glm object of a fit on the rows takes from them, for the
// standard families, in one call: glmRows' pieces at eta, the null model's
// deviance (at offset + beta0; none with beta0 NULL) and the QR of the
// weighted model matrix at the last working weights w, with the effects of
// the working response, sqrt(w) * (eta - offset + residuals), as brStep
// gives them (NULL where that is rank deficient at tol). X: the double
// model matrix; offset: double; xnames: NULL or its column names, which
// name the first p effects (the rest ""). Returns list(mu, residuals,
// deviance, aic, null.deviance, qr), null.deviance NULL without beta0.
extern "C" BROLVANE_SELF SEXP glmObjectRows(SEXP X, SEXP eta, SEXP y, SEXP weights, SEXP m, SEXP offset,
                                            SEXP beta0, SEXP codes, SEXP w, SEXP tol,
                                            SEXP xnames)
{
    int n, p;
    brStepDims(X, &n, &p);
    if (TYPEOF(eta) != REALSXP || XLENGTH(eta) != n)
        Rf_error("'eta' must be a double vector of length %d", n);
    const double *of = rowsArg(offset, n, "offset"), *ww = rowsArg(w, n, "w");
    if (!Rf_isNull(beta0) && (TYPEOF(beta0) != REALSXP || XLENGTH(beta0) != 1))
        Rf_error("'beta0' must be NULL or one number");
    if (TYPEOF(tol) != REALSXP || XLENGTH(tol) != 1 || !(REAL(tol)[0] >= 0 && REAL(tol)[0] < 1))
        Rf_error("'tol' must be one number in [0, 1)");
    SEXP yes = PROTECT(Rf_ScalarLogical(TRUE)), no = PROTECT(Rf_ScalarLogical(FALSE));
    SEXP rows = PROTECT(rowPieces(eta, y, weights, m, codes, yes, R_NilValue));
    SEXP nd = PROTECT(Rf_isNull(beta0) ? R_NilValue
                      : VECTOR_ELT(rowPieces(offset, y, weights, m, codes, no, R_NilValue, beta0), 2));
    const double *et = REAL(eta), *res = REAL(VECTOR_ELT(rows, 1));
    double *sw = (double *) R_alloc((size_t) n, 2 * sizeof(double)), *zw = sw + n;
    for (int i = 0; i < n; i++) {
        sw[i] = std::sqrt(ww[i]);
        zw[i] = sw[i] * (et[i] - of[i] + res[i]);
    }
    if (!Rf_isNull(xnames) && (TYPEOF(xnames) != STRSXP || XLENGTH(xnames) != p))
        Rf_error("'xnames' must be NULL or the %d column names", p);
    SEXP qr = PROTECT(brStepCore(X, n, p, sw, zw, NULL, NULL, NULL, REAL(tol)[0], true));
    if (!Rf_isNull(qr)) {
        // the effects named as glm.fit() names them: the columns, then ""
        // (a new character vector holds "" already)
        SEXP en = PROTECT(Rf_allocVector(STRSXP, n));
        for (int i = 0; i < p && !Rf_isNull(xnames); i++)
            SET_STRING_ELT(en, i, STRING_ELT(xnames, i));
        Rf_setAttrib(VECTOR_ELT(qr, 5), R_NamesSymbol, en);
        UNPROTECT(1);
    }
    const char *names[] = {"mu", "residuals", "deviance", "aic", "null.deviance", "qr"};
    const SEXP values[] = {VECTOR_ELT(rows, 0), VECTOR_ELT(rows, 1), VECTOR_ELT(rows, 2),
                           VECTOR_ELT(rows, 3), nd, qr};
    SEXP out = namedList(6, names, values);
    UNPROTECT(5);
    return out;
}

// Whether the rows' model matrix, prior weights and offsets pass
// glm.fit()'s checks, read once each: 0 where they do, 1 for a negative
// weight, 2 for a value of x and 3 for an offset that is not finite; NA
// where R must look (a weight that is NA, or vectors that are not double).
extern "C" BROLVANE_SELF SEXP brRowsCheck(SEXP x, SEXP weights, SEXP offset)
{
    if (TYPEOF(x) != REALSXP || TYPEOF(weights) != REALSXP || TYPEOF(offset) != REALSXP)
        return Rf_ScalarInteger(NA_INTEGER);
    const double *w = REAL(weights), *xx = REAL(x), *o = REAL(offset);
    const R_xlen_t nw = XLENGTH(weights), nx = XLENGTH(x), no = XLENGTH(offset);
    bool negative = false;
    for (R_xlen_t i = 0; i < nw; i++) {
        if (std::isnan(w[i]))
            return Rf_ScalarInteger(NA_INTEGER);
        if (w[i] < 0)
            negative = true;
    }
    if (negative)
        return Rf_ScalarInteger(1);
    // (std::isfinite inline: R_FINITE is a call per value)
    for (R_xlen_t i = 0; i < nx; i++)
        if (!std::isfinite(xx[i]))
            return Rf_ScalarInteger(2);
    for (R_xlen_t i = 0; i < no; i++)
        if (!std::isfinite(o[i]))
            return Rf_ScalarInteger(3);
    return Rf_ScalarInteger(0);
}
