// The glm object's per-row pieces for the standard families, in one pass
// over the rows: fitted means, working residuals, the deviance and the
// AIC, computed as the family objects compute them.
#include "brolvane.h"
#include "glm_family.h"
#include "named_list.h"
#include <Rmath.h>
#include <cmath>

static const double *rowsArg(SEXP v, R_xlen_t n, const char *name)
{
    if (TYPEOF(v) != REALSXP || XLENGTH(v) != n)
        Rf_error("'%s' must be a double vector of length %.0f", name, (double) n);
    return REAL(v);
}

// eta, y, weights, m: the linear predictors, the response, the prior
// weights and, for the binomial AIC, the trials of each row; codes: the
// family and the link. With full FALSE only the deviance, for the null
// model. Returns list(mu, residuals, deviance, aic), the AIC without the
// 2 rank that glm.fit() adds.
extern "C" SEXP glmRows(SEXP eta, SEXP y, SEXP weights, SEXP m, SEXP codes, SEXP full)
{
    if (TYPEOF(eta) != REALSXP)
        Rf_error("'eta' must be a double vector");
    const R_xlen_t n = XLENGTH(eta);
    const double *et = REAL(eta), *yy = rowsArg(y, n, "y"), *wt = rowsArg(weights, n, "weights"),
                 *mm = rowsArg(m, n, "m");
    int fam, link;
    familyCodes(codes, &fam, &link);
    if (TYPEOF(full) != LGLSXP || XLENGTH(full) != 1 || LOGICAL(full)[0] == NA_LOGICAL)
        Rf_error("'full' must be TRUE or FALSE");
    const bool all = LOGICAL(full)[0];

    SEXP mu = PROTECT(Rf_allocVector(REALSXP, all ? n : 0));
    SEXP res = PROTECT(Rf_allocVector(REALSXP, all ? n : 0));
    double *mup = REAL(mu), *rp = REAL(res);
    double dev = 0, ll = 0, swt = 0, slogy = 0, slogw = 0;
    for (R_xlen_t i = 0; i < n; i++) {
        const tLinkValues lv = linkValues(link, et[i], false);
        dev += devResid(fam, yy[i], lv.mu, wt[i]);
        if (!all)
            continue;
        mup[i] = lv.mu;
        rp[i] = (yy[i] - lv.mu) / lv.mu1;
        swt += wt[i];
        switch (fam) {
        case famBinomial:
            if (mm[i] > 0)
                ll += wt[i] / mm[i] *
                      Rf_dbinom(std::nearbyint(mm[i] * yy[i]), std::nearbyint(mm[i]), lv.mu, 1);
            break;
        case famPoisson:
            ll += Rf_dpois(yy[i], lv.mu, 1) * wt[i];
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
                const double mi = linkValues(link, et[i], false).mu;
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
