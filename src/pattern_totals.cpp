// What the rows of each covariate pattern add up to, for fitting a GLM on
// the patterns instead of the rows.
#include "brolvane.h"
#include "named_list.h"
#include "glm_family.h"
#include <cmath>

static SEXP totals(SEXP g, SEXP G, SEXP w, SEXP y, SEXP o, int link, int start = 0);

// g: the pattern of each row, 1..G, as the row scan numbers them, or NULL
// for one pattern of every row (a null model's, without a vector of 1s); w: the
// prior weights (NULL, with g, for weights of 1); y: the response (double,
// or integer). With o (the offsets of a log link), the
// pattern's offset is log(sum w e^o / sum w), found as max + log of a sum
// that cannot overflow. With codes (NULL, or the standard binomial or
// Poisson family's), also the weighted mean of the starting means that
// the family's initialize gives the rows from y (the response it returns)
// and w, without a vector of them; a pattern of weight 0 takes its first
// row's. Returns list(first, weights, y, offset, start): the first row of
// each pattern (1-based), its total weight, its weighted mean response (0
// for a weight of 0), its offset (NULL without o) and its start (NULL
// without codes).
extern "C" SEXP patternTotals(SEXP g, SEXP G, SEXP w, SEXP y, SEXP o, SEXP codes)
{
    int fam = 0, link;
    if (!Rf_isNull(codes)) {
        familyCodes(codes, &fam, &link);
        if (fam != famBinomial && fam != famPoisson)
            Rf_error("'codes' must be NULL or of the binomial or Poisson family");
    }
    return totals(g, G, w, y, o, 0, fam);
}

// The same totals of the means at the linear predictors eta, the inverse
// link of codes (the family's own) applied row by row as R's linkinv
// applies it: the weighted mean starting mean of each pattern without a
// vector of the rows' means.
extern "C" BROLVANE_SELF SEXP patternMeanTotals(SEXP g, SEXP G, SEXP w, SEXP eta, SEXP codes)
{
    int fam, link;
    familyCodes(codes, &fam, &link);
    return totals(g, G, w, eta, R_NilValue, link);
}

// link: 0 for y as it is; start: 0, or the family whose starting means are
// summed too
static SEXP totals(SEXP g, SEXP G, SEXP w, SEXP y, SEXP o, int link, int start)
{
    if (TYPEOF(G) != INTSXP || XLENGTH(G) != 1 || INTEGER(G)[0] < 0)
        Rf_error("'G' must be one non-negative integer");
    const bool one = Rf_isNull(g);
    if (!one && TYPEOF(g) != INTSXP)
        Rf_error("'g' must be NULL or an integer vector");
    if (one && (TYPEOF(w) != REALSXP || INTEGER(G)[0] != 1))
        Rf_error("'g' may be NULL only for one pattern, 'G' = 1");
    const R_xlen_t n = one ? XLENGTH(w) : XLENGTH(g);
    const int ng = INTEGER(G)[0];
    const bool unit = !one && Rf_isNull(w);
    if ((!unit && (TYPEOF(w) != REALSXP || XLENGTH(w) != n)) || !isResponse(y, n))
        Rf_error("'w' and 'y' must be double vectors as long as 'g'");
    if (!Rf_isNull(o) && (TYPEOF(o) != REALSXP || XLENGTH(o) != n))
        Rf_error("'o' must be NULL or a double vector as long as 'g'");
    const int *gi = one ? NULL : INTEGER(g);
    const double *pw = unit ? NULL : REAL(w), *oi = Rf_isNull(o) ? NULL : REAL(o);
    const tResponse yi = responseOf(y);
    auto wi = [pw](R_xlen_t i) { return pw ? pw[i] : 1.0; };
    for (R_xlen_t i = 0; gi && i < n; i++)
        if (gi[i] < 1 || gi[i] > ng)
            Rf_error("'g' must hold pattern numbers from 1 to 'G'");

    SEXP first = PROTECT(Rf_allocVector(INTSXP, ng));
    SEXP W = PROTECT(Rf_allocVector(REALSXP, ng));
    SEXP Y = PROTECT(Rf_allocVector(REALSXP, ng));
    SEXP O = PROTECT(oi ? Rf_allocVector(REALSXP, ng) : R_NilValue);
    SEXP M = PROTECT(start ? Rf_allocVector(REALSXP, ng) : R_NilValue);
    int *f = INTEGER(first);
    double *Wg = REAL(W), *Sg = REAL(Y), *Og = oi ? REAL(O) : NULL, *Mg = start ? REAL(M) : NULL;
    for (int k = 0; k < ng; k++) {
        f[k] = 0;
        Wg[k] = Sg[k] = 0;
        if (Og)
            Og[k] = R_NegInf;
        if (Mg)
            Mg[k] = 0;
    }
    // (one loop for given weights, one for weights of 1 that folds them away)
    auto pass = [&](auto wi) {
        for (R_xlen_t i = 0; i < n; i++) {
            const int k = gi ? gi[i] - 1 : 0;
            if (f[k] == 0)
                f[k] = (int) (i + 1);
            Wg[k] += wi(i);
            // rows of weight 0 add nothing, whatever their response
            if (wi(i) != 0) {
                Sg[k] += wi(i) * (link ? linkValues(link, yi[i], false).mu : yi[i]);
                if (Mg)
                    Mg[k] += wi(i) * startMean(start, wi(i), yi[i]);
                if (Og && oi[i] > Og[k])
                    Og[k] = oi[i];
            }
        }
    };
    if (pw)
        pass([pw](R_xlen_t i) { return pw[i]; });
    else
        pass([](R_xlen_t) { return 1.0; });
    for (int k = 0; k < ng; k++)
        if (f[k] == 0)
            Rf_error("'g' must hold every pattern number from 1 to 'G'");
    if (Og) {
        // the sums of w e^(o - max); a pattern whose offsets are all -Inf
        // (no exposure) keeps a sum of 0 and an offset of -Inf
        double *E = (double *) R_alloc(ng > 0 ? ng : 1, sizeof(double));
        for (int k = 0; k < ng; k++)
            E[k] = 0;
        for (R_xlen_t i = 0; i < n; i++) {
            const int k = gi ? gi[i] - 1 : 0;
            if (wi(i) != 0 && Og[k] != R_NegInf)
                E[k] += wi(i) * std::exp(oi[i] - Og[k]);
        }
        for (int k = 0; k < ng; k++)
            Og[k] = Wg[k] > 0 ? Og[k] + std::log(E[k] / Wg[k]) : oi[f[k] - 1];
    }
    for (int k = 0; k < ng; k++) {
        Sg[k] = Wg[k] > 0 ? Sg[k] / Wg[k] : 0;
        if (Mg)
            Mg[k] = Wg[k] > 0 ? Mg[k] / Wg[k] : startMean(start, wi(f[k] - 1), yi[f[k] - 1]);
    }

    const char *names[] = {"first", "weights", "y", "offset", "start"};
    const SEXP values[] = {first, W, Y, O, M};
    SEXP out = namedList(5, names, values);
    UNPROTECT(5);
    return out;
}
