// The fitter's step for the standard families and links: the working
// quantities and the adjustment's terms in one pass over the rows, into
// the fit's scratch (or blocks that live for the call), then the step that
// brStep takes.
#include "qr_core.h"
#include "br_step.h"
#include "glm_family.h"
#include "named_list.h"
#include "br_family_step.h"
#include "huge_pages.h"
#include <cfloat>
#include <cmath>

const double *vecArg(SEXP v, R_xlen_t n, const char *name)
{
    if (TYPEOF(v) != REALSXP || XLENGTH(v) != n)
        Rf_error("'%s' must be a double vector of length %.0f", name, (double) n);
    return REAL(v);
}

double numArg(SEXP v, const char *name)
{
    if (TYPEOF(v) != REALSXP || XLENGTH(v) != 1 || !R_FINITE(REAL(v)[0]))
        Rf_error("'%s' must be one finite number", name);
    return REAL(v)[0];
}

bool flagArg(SEXP v, const char *name)
{
    if (TYPEOF(v) != LGLSXP || XLENGTH(v) != 1 || LOGICAL(v)[0] == NA_LOGICAL)
        Rf_error("'%s' must be TRUE or FALSE", name);
    return LOGICAL(v)[0];
}

int typeArg(SEXP type)
{
    if (TYPEOF(type) != INTSXP || XLENGTH(type) != 1 || INTEGER(type)[0] < tyML ||
        INTEGER(type)[0] > tyJeffreys)
        Rf_error("'type' must be the code of a type");
    return INTEGER(type)[0];
}

// The working weight of a row and whether it counts, with V and V' at its
// mean
static inline double rowWeight(int fam, const tLinkValues &lv, double pw, double *V, double *dV,
                               bool *ok)
{
    variance(fam, lv.mu, V, dV);
    const double w = pw * lv.mu1 * lv.mu1 / *V;
    *ok = pw > 0 && w > 0 && std::isfinite(w);
    return w;
}

// The blocks of a step for n rows: six of doubles (sw, t, ah, vm, dw, w),
// one of row flags.
const size_t rowBytes = 6 * sizeof(double) + sizeof(int);

static double *block(const tFamilyFit &f, int k) { return (double *) f.scratch + (R_xlen_t) k * f.n; }
double *familyWeights(const tFamilyFit &f) { return block(f, 5); }
int *familyOk(const tFamilyFit &f) { return (int *) block(f, 6); }

// Scratch for the native steps of one fit, allocated once: R never reads
// it, so each step writes over the last one's.
extern "C" SEXP brFamilyScratch(SEXP n)
{
    if (TYPEOF(n) != INTSXP || XLENGTH(n) != 1 || INTEGER(n)[0] < 0)
        Rf_error("'n' must be one count");
    SEXP buf = PROTECT(Rf_allocVector(RAWSXP, (R_xlen_t) INTEGER(n)[0] * rowBytes));
    SEXP out = R_MakeExternalPtr(NULL, Rf_install("brFamilyScratch"), buf);
    UNPROTECT(1);
    return out;
}

// The scratch of a fit of n rows, or NULL for none
unsigned char *scratchArg(SEXP scratch, int n)
{
    if (Rf_isNull(scratch))
        return NULL;
    SEXP buf = TYPEOF(scratch) != EXTPTRSXP ||
               R_ExternalPtrTag(scratch) != Rf_install("brFamilyScratch")
               ? R_NilValue : R_ExternalPtrProtected(scratch);
    if (TYPEOF(buf) != RAWSXP || (size_t) XLENGTH(buf) != (size_t) n * rowBytes)
        Rf_error("'scratch' must be the scratch of a fit of %d rows", n);
    return RAW(buf);
}

// The pass over the rows of a step, for one link and family (0: the fit's
// own, chosen per row): flattened, so that with both fixed the link's
// values stay in registers instead of going through a call per row.
template <int LINK, int FAM>
__attribute__((flatten)) static void stepRows(const tFamilyFit &f, const double *et, bool whole,
                                              double *sw, double *t, double *ah, double *vm,
                                              double *dw, double *ww, int *okk, double *wmaxOut,
                                              double *scaleOut, double *ssqOut, double *muSum)
{
    const int n = f.n, ty = f.type;
    const int link = LINK ? LINK : f.link, fam = FAM ? FAM : f.fam;
    const double *yy = f.y, *pw = f.w, *of = f.offset, pa = f.a;
    double wmax = 0, scale = 0, ssq = 1, ms = 0;
    // the link's values first, into blocks the second pass writes over row
    // by row: two short loops keep more rows in flight than one long one
    // (mu'' only where the adjustment or Newton's share reads it)
    const bool second = ty != tyML || dw;
    for (int i = 0; i < n; i++) {
        const tLinkValues lv = linkValues(link, et[i], second);
        t[i] = lv.mu;
        sw[i] = lv.mu1;
        ah[i] = lv.mu2;
    }
    for (int i = 0; i < n; i++) {
        tLinkValues lv;
        lv.mu = t[i];
        lv.mu1 = sw[i];
        lv.mu2 = ah[i];
        if (muSum && pw[i] != 0)
            ms += pw[i] * lv.mu;
        double V, dV;
        bool good;
        const double wi = rowWeight(fam, lv, pw[i], &V, &dV, &good);
        ww[i] = wi;
        okk[i] = good;
        if (good && wi > wmax)
            wmax = wi;
        const double si = good ? std::sqrt(wi) : 0;
        sw[i] = si;
        const double ri = yy[i] - lv.mu;
        const double rw = good ? si * ri / lv.mu1 : 0;
        t[i] = whole && good ? rw + si * (et[i] - of[i]) : rw;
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
            dw[i] = good ? ri * (lv.mu2 / (lv.mu1 * lv.mu1) - dV / V) : 0;
    }
    *wmaxOut = wmax;
    *scaleOut = scale;
    *ssqOut = ssq;
    if (muSum)
        *muSum = ms;
}

SEXP familyStep(const tFamilyFit &f, const double *et, double ph, bool whole, bool obs,
                double *resid, double *muSum)
{
    const int n = f.n, ty = f.type;
    double *sw = block(f, 0), *t = block(f, 1), *ah = block(f, 2);
    double *vm = ty == tyMedian ? block(f, 3) : NULL;
    double *dw = obs && !whole ? block(f, 4) : NULL;
    double *ww = familyWeights(f);
    int *okk = familyOk(f);
    double wmax, scale, ssq;
    // the canonical pairs the fits mostly take, with the link fixed
    if (f.fam == famBinomial && f.link == lnLogit)
        stepRows<lnLogit, famBinomial>(f, et, whole, sw, t, ah, vm, dw, ww, okk, &wmax, &scale, &ssq, muSum);
    else if (f.fam == famPoisson && f.link == lnLog)
        stepRows<lnLog, famPoisson>(f, et, whole, sw, t, ah, vm, dw, ww, okk, &wmax, &scale, &ssq, muSum);
    else if (f.fam == famGaussian && f.link == lnIdentity)
        stepRows<lnIdentity, famGaussian>(f, et, whole, sw, t, ah, vm, dw, ww, okk, &wmax, &scale, &ssq, muSum);
    else
        stepRows<0, 0>(f, et, whole, sw, t, ah, vm, dw, ww, okk, &wmax, &scale, &ssq, muSum);
    *resid = scale == 0 ? 0 : scale * std::sqrt(ssq);
    // rows whose leverage is rounding noise take no adjustment
    const double floorW = DBL_EPSILON * wmax;
    for (int i = 0; i < n; i++) {
        const bool lev = okk[i] && ww[i] > floorW;
        ah[i] = lev ? ph * ah[i] / sw[i] : 0;
        if (vm)
            vm[i] = lev ? ph * vm[i] / sw[i] : 0;
    }

    return brStepCore(f.X, n, f.p, sw, t, ah, vm, dw, f.tol, f.useQR);
}

// X: the model matrix; y, weights, eta, offset: the data and the linear
// predictor; codes: the family and the link; type, a: the estimator; phi:
// the dispersion the adjustment is proportional to (0 for none); full: the
// working response whole (the coefficients) or the residual (the step);
// newton: the observed information's share too; scratch: NULL, or
// brFamilyScratch() for n rows. Returns list(step, w, ok, resid): brStep's
// result (NULL where rank deficient), the working weights and whether each
// row counts (NULL with scratch, which holds them), and ||residual working
// response||.
extern "C" SEXP brFamilyStep(SEXP X, SEXP y, SEXP weights, SEXP eta, SEXP offset, SEXP codes,
                             SEXP type, SEXP a, SEXP phi, SEXP full, SEXP newton, SEXP tol,
                             SEXP qr, SEXP scratch)
{
    tFamilyFit f;
    f.X = X;
    brStepDims(X, &f.n, &f.p);
    const int n = f.n;
    f.y = vecArg(y, n, "y");
    f.w = vecArg(weights, n, "weights");
    f.offset = vecArg(offset, n, "offset");
    const double *et = vecArg(eta, n, "eta");
    familyCodes(codes, &f.fam, &f.link);
    f.type = typeArg(type);
    f.a = numArg(a, "a");
    const double ph = numArg(phi, "phi");
    const bool whole = flagArg(full, "full"), obs = flagArg(newton, "newton");
    f.tol = brStepTol(tol, qr, &f.useQR);
    f.scratch = scratchArg(scratch, n);
    const bool own = !f.scratch;
    if (own)
        f.scratch = (unsigned char *) R_alloc((size_t) n, rowBytes);
    double resid;
    SEXP step = PROTECT(familyStep(f, et, ph, whole, obs, &resid));
    SEXP w = PROTECT(own ? Rf_allocVector(REALSXP, n) : R_NilValue);
    SEXP ok = PROTECT(own ? Rf_allocVector(LGLSXP, n) : R_NilValue);
    if (own) {
        const double *ww = familyWeights(f);
        const int *okk = familyOk(f);
        for (int i = 0; i < n; i++) {
            REAL(w)[i] = ww[i];
            LOGICAL(ok)[i] = okk[i];
        }
    }
    SEXP rs = PROTECT(Rf_ScalarReal(resid));
    const char *names[] = {"step", "w", "ok", "resid"};
    const SEXP values[] = {step, w, ok, rs};
    SEXP out = namedList(4, names, values);
    UNPROTECT(4);
    return out;
}

// validPoint() at eta and its mean, without the mean where the link needs
// exp() for it: the logit's mean (clamped beyond |eta| = 30) lies in (0, 1)
// at every finite eta, and the log's is positive, and finite up to where
// exp() overflows, beyond 709.78.
static inline bool validEta(int fam, int link, double eta)
{
    if (link == lnLogit)
        return std::isfinite(eta);
    if (link == lnLog && fam != famBinomial && eta <= 709)
        return std::isfinite(eta);
    return validPoint(fam, link, eta, linkValues(link, eta, false).mu);
}

bool familyEta(const tFamilyFit &f, const double *b, double *e, double *qs)
{
    int n = f.n, p = f.p;
    if (b) {
        // offset + X beta with the sums of the reference dgemv, column
        // after column into each row's own, but row by row in a register
        // (eight columns at a time, for the prefetcher): a few short columns
        // cost less than the call, and many rows no pass over eta per column
        // Four rows at a time, each summed in the same order: their chains
        // of additions overlap instead of waiting on one another.
        const double *X = REAL(f.X);
        const int n4 = n - n % 4;
        for (int j0 = 0; j0 < p; j0 += 8) {
            const int j1 = p - j0 < 8 ? p : j0 + 8;
            for (int i = 0; i < n4; i += 4) {
                double s0, s1, s2, s3;
                if (j0 == 0) {
                    s0 = f.offset[i];
                    s1 = f.offset[i + 1];
                    s2 = f.offset[i + 2];
                    s3 = f.offset[i + 3];
                } else {
                    s0 = e[i];
                    s1 = e[i + 1];
                    s2 = e[i + 2];
                    s3 = e[i + 3];
                }
                for (int j = j0; j < j1; j++) {
                    const double *xc = X + i + (R_xlen_t) j * n;
                    const double bj = b[j];
                    s0 += bj * xc[0];
                    s1 += bj * xc[1];
                    s2 += bj * xc[2];
                    s3 += bj * xc[3];
                }
                e[i] = s0;
                e[i + 1] = s1;
                e[i + 2] = s2;
                e[i + 3] = s3;
            }
            for (int i = n4; i < n; i++) {
                double s = j0 == 0 ? f.offset[i] : e[i];
                for (int j = j0; j < j1; j++)
                    s += b[j] * X[i + (R_xlen_t) j * n];
                e[i] = s;
            }
        }
    }
    if (!qs) {
        for (int i = 0; i < n; i++)
            if (!validEta(f.fam, f.link, e[i]))
                return false;
        return true;
    }
    bool valid = true;
    double q = 0;
    for (int i = 0; i < n; i++) {
        const double mu = linkValues(f.link, e[i], false).mu;
        if (!validPoint(f.fam, f.link, e[i], mu))
            valid = false;
        if (qs && f.w[i] > 0)
            q += devResid(f.fam, f.y[i], mu, f.w[i]) + (f.fam == famGamma ? 2 * f.w[i] : 0);
    }
    if (qs)
        *qs = q;
    return valid;
}

// The linear predictor offset + X beta, whether it is valid, and for the
// dispersion the sum over the rows that count of q_i, the deviance
// contribution plus 2 m_i for Gamma: what each point of the iteration
// needs before its step, without the means as a vector. With beta NULL,
// offset is the linear predictor itself (a start), which is not returned.
extern "C" SEXP brFamilyEta(SEXP X, SEXP beta, SEXP offset, SEXP y, SEXP weights, SEXP codes,
                            SEXP disp)
{
    tFamilyFit f;
    f.X = X;
    brStepDims(X, &f.n, &f.p);
    const int n = f.n;
    const double *b = Rf_isNull(beta) ? NULL : vecArg(beta, f.p, "beta");
    f.offset = vecArg(offset, n, "offset");
    f.y = vecArg(y, n, "y");
    f.w = vecArg(weights, n, "weights");
    familyCodes(codes, &f.fam, &f.link);
    const bool dsp = flagArg(disp, "disp");
    SEXP eta = PROTECT(b ? Rf_allocVector(REALSXP, n) : R_NilValue);
    double q = 0;
    // without beta the offset is the linear predictor, read and not written
    const bool valid = familyEta(f, b, b ? REAL(eta) : (double *) f.offset, dsp ? &q : NULL);
    SEXP ok = PROTECT(Rf_ScalarLogical(valid));
    SEXP qs = PROTECT(Rf_ScalarReal(q));
    const char *names[] = {"eta", "valid", "qsum"};
    const SEXP values[] = {eta, ok, qs};
    SEXP out = namedList(3, names, values);
    UNPROTECT(3);
    return out;
}

// The working weights at eta and whether each row counts, as a step there
// finds them: what the glm object keeps of the last step.
extern "C" SEXP brFamilyWeights(SEXP eta, SEXP weights, SEXP codes)
{
    if (TYPEOF(eta) != REALSXP)
        Rf_error("'eta' must be a double vector");
    const R_xlen_t n = XLENGTH(eta);
    const double *et = REAL(eta), *pw = vecArg(weights, n, "weights");
    int fam, link;
    familyCodes(codes, &fam, &link);
    SEXP w = PROTECT(Rf_allocVector(REALSXP, n));
    SEXP ok = PROTECT(Rf_allocVector(LGLSXP, n));
    double *ww = REAL(w);
    int *okk = LOGICAL(ok);
    for (R_xlen_t i = 0; i < n; i++) {
        double V, dV;
        bool good;
        ww[i] = rowWeight(fam, linkValues(link, et[i], false), pw[i], &V, &dV, &good);
        okk[i] = good;
    }
    const char *names[] = {"w", "ok"};
    const SEXP values[] = {w, ok};
    SEXP out = namedList(2, names, values);
    UNPROTECT(2);
    return out;
}

// brFamilyStart's pass over the rows: unit for weights of 1, not read.
// The binomial's successes w y are whole where each is 0 or 1 (Bernoulli
// rows); only where some is not does a second pass round them. The first
// has no branch on y (a random 0/1 response would be a branch
// mispredicted every other row).
template <bool unit>
static void startPass(int fam, R_xlen_t n, const int *yi, const double *yr, const double *pw,
                      double *m, double *yy, bool *badOut, bool *fracOut)
{
    const bool binom = fam == famBinomial;
    auto value = [=](R_xlen_t i) {
        return yi ? (yi[i] == NA_INTEGER ? NA_REAL : (double) yi[i]) : yr[i];
    };
    bool bad = false, other = false;
    for (R_xlen_t i = 0; i < n; i++) {
        double v = value(i);
        const double wi = unit ? 1.0 : pw[i];
        if (binom) {
            if (wi == 0)
                v = 0;
            bad |= (v < 0) | (v > 1);
            const double s = wi * v;
            other |= (s != 0) & (s != 1);
        } else {
            bad |= v < 0;
        }
        if (m)
            m[i] = startMean(fam, wi, v);
        if (yy)
            yy[i] = v;
    }
    bool frac = false;
    for (R_xlen_t i = 0; binom && other && i < n && !frac; i++) {
        const double wi = unit ? 1.0 : pw[i], s = wi == 0 ? 0 : wi * value(i);
        frac = s != 0 && s != 1 && std::fabs(s - nearbyint(s)) > 1e-3;
    }
    *badOut = bad;
    *fracOut = frac;
}

// What the binomial family's initialize makes of a response vector of
// proportions, and the Poisson family's of counts, in one pass: y (zero
// where the prior weight is, for the binomial, as doubles; y itself, of
// its own type, where nothing changes), mustart, whether some y is out of the family's range, and for
// the binomial whether some weight times y is not a whole number. y:
// double or integer, with its prior weights; codes: the family and link;
// means: FALSE for mustart NULL (a fit on covariate patterns starts from
// their totals of it, without a vector of the rows); weights NULL for
// weights of 1.
extern "C" SEXP brFamilyStart(SEXP y, SEXP weights, SEXP codes, SEXP means)
{
    if (TYPEOF(y) != REALSXP && TYPEOF(y) != INTSXP)
        Rf_error("'y' must be a double or integer vector");
    const R_xlen_t n = XLENGTH(y);
    const bool unit = Rf_isNull(weights);
    const double *pw = unit ? NULL : vecArg(weights, n, "weights");
    int fam, link;
    familyCodes(codes, &fam, &link);
    if (fam != famBinomial && fam != famPoisson)
        Rf_error("'codes' must be of the binomial or Poisson family");
    if (TYPEOF(means) != LGLSXP || XLENGTH(means) != 1 || LOGICAL(means)[0] == NA_LOGICAL)
        Rf_error("'means' must be TRUE or FALSE");
    const bool binom = fam == famBinomial;
    // the binomial's y copied, as doubles, only where a row changes (an
    // integer y stays integer otherwise, for the caller to read as doubles);
    // the Poisson's stays as it is
    const bool isInt = TYPEOF(y) == INTSXP;
    bool copy = false;
    if (binom && !unit)
        for (R_xlen_t i = 0; i < n && !copy; i++)
            copy = pw[i] == 0 && (isInt ? INTEGER(y)[i] != 0 : REAL(y)[i] != 0);
    SEXP yd = PROTECT(copy ? Rf_allocVector(REALSXP, n) : y);
    SEXP mu = PROTECT(LOGICAL(means)[0] ? Rf_allocVector(REALSXP, n) : R_NilValue);
    double *yy = copy ? REAL(yd) : NULL, *m = Rf_isNull(mu) ? NULL : REAL(mu);
    if (yy)
        hugePages(yy, (size_t) n * sizeof(double));
    if (m)
        hugePages(m, (size_t) n * sizeof(double));
    const int *yi = isInt ? INTEGER(y) : NULL;
    const double *yr = isInt ? NULL : REAL(y);
    bool bad = false, frac = false;
    if (unit)
        startPass<true>(fam, n, yi, yr, pw, m, copy ? yy : NULL, &bad, &frac);
    else
        startPass<false>(fam, n, yi, yr, pw, m, copy ? yy : NULL, &bad, &frac);
    SEXP b = PROTECT(Rf_ScalarLogical(bad)), fr = PROTECT(Rf_ScalarLogical(frac));
    const char *names[] = {"y", "mustart", "bad", "fractional"};
    const SEXP values[] = {yd, mu, b, fr};
    SEXP out = namedList(4, names, values);
    UNPROTECT(4);
    return out;
}

// isStock() of R/links.R for one function: f is ref (identical()), or a
// closure with ref's code and srcref made in stats or in a frame of stats
// that binds none of the names in reads, ref's body's.
//
// A fit's family is mostly the one the fit before it took: the closures
// last found to have ref's code (kept alive here) skip the comparison of
// the code; what depends on their frame is looked at again.
static SEXP seenFun[3], seenRef[3];

static bool stockFunction(int slot, SEXP f, SEXP ref, SEXP reads, SEXP stats)
{
    if (f == seenFun[slot] && ref == seenRef[slot]) {
        if (CLOENV(f) == CLOENV(ref))
            return true;
    } else {
        if (R_compute_identical(f, ref, IDENT_USE_CLOENV))
            return true;
        if (TYPEOF(f) != CLOSXP || !R_compute_identical(f, ref, IDENT_USE_SRCREF))
            return false;
        // (ref is one of the package's references, which its namespace keeps)
        R_PreserveObject(f);
        if (seenFun[slot])
            R_ReleaseObject(seenFun[slot]);
        seenFun[slot] = f;
        seenRef[slot] = ref;
    }
    SEXP e = CLOENV(f);
    if (TYPEOF(e) != ENVSXP)
        return false;
    if (e == stats)
        return true;
    if (e == R_EmptyEnv || ENCLOS(e) != stats)
        return false;
    for (R_xlen_t k = 0; k < XLENGTH(reads); k++)
        if (R_existsVarInFrame(e, Rf_installChar(STRING_ELT(reads, k))))
            return false;
    return true;
}

// Whether the family's linkinv, mu.eta and variance (fs) are the closures
// stats makes (refs: those three, then the names each one's body reads),
// stats its namespace: one call instead of the identical()s in R, which
// cost more than the rest of choosing the codes.
extern "C" BROLVANE_SELF SEXP brStockFunctions(SEXP fs, SEXP refs, SEXP stats)
{
    if (TYPEOF(fs) != VECSXP || XLENGTH(fs) != 3 || TYPEOF(refs) != VECSXP || XLENGTH(refs) != 6 ||
        TYPEOF(stats) != ENVSXP)
        Rf_error("'fs' must be three functions, 'refs' six references and 'stats' an environment");
    for (int k = 3; k < 6; k++)
        if (TYPEOF(VECTOR_ELT(refs, k)) != STRSXP)
            Rf_error("'refs' must end with three character vectors");
    bool ok = true;
    for (int k = 0; k < 3 && ok; k++)
        ok = stockFunction(k, VECTOR_ELT(fs, k), VECTOR_ELT(refs, k), VECTOR_ELT(refs, k + 3), stats);
    return Rf_ScalarLogical(ok);
}

// identical(a, b), without the closure's arguments to match: for the few
// comparisons every fit makes
extern "C" BROLVANE_SELF SEXP brIdentical(SEXP a, SEXP b)
{
    return Rf_ScalarLogical(R_compute_identical(a, b, IDENT_USE_CLOENV));
}
