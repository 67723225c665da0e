// The sums one chunk of rows adds to an iteration of a chunked fit, for the
// standard families and links: the information X'WX, the score, the
// adjustment with the leverages of a given inverse information, the
// median's sums and the observed information's share, in one pass over
// the chunk in blocks of rows.
#include "glm_family.h"
#include "named_list.h"
#include "brolvane.h"
#include "gram_kernels.h"
#include <R_ext/BLAS.h>
#include <cfloat>
#include <cmath>

#ifndef FCONE
#define FCONE
#endif

// the codes of the types, as R passes them
enum tChunkType { ctML = 0, ctMean, ctMedian, ctMixed, ctJeffreys };

static const double *chunkVec(SEXP v, R_xlen_t n, const char *name)
{
    if (TYPEOF(v) != REALSXP || XLENGTH(v) != n)
        Rf_error("'%s' must be a double vector of length %.0f", name, (double) n);
    return REAL(v);
}

// X: the chunk's n x p model matrix; beta, offset: the point, eta = offset
// + X beta; y, weights: the response and prior weights; codes: family and link; Clev:
// NULL, or the p x p inverse information whose leverages the adjustment
// takes; wmaxLev: the largest working weight where Clev was found (rows
// below DBL_EPSILON times it take no adjustment); type, a: the estimator;
// newton: the observed information's share too; disp: the dispersion's
// sum too; moments: instead of the adjustment's sums with Clev, the third
// moments they are linear in, so that the leverages can be those of this
// point's own information once the chunks are added up. Returns
// list(valid = FALSE) at an invalid point, otherwise list(valid, G, s,
// rss, wmax, A, medianSums, D, q, dev, T, Tr): X'WX, X'W (y - mu) / mu',
// the squared working residual, the largest working weight, the
// adjustment's sums per unit of dispersion (NULL without Clev), the
// median's (NULL unless the type is median), X' diag(w d) X (NULL without
// newton), the sum over rows with positive weight of the deviance
// contribution plus 2 m_i for Gamma (NA without disp), the deviance, and
// with moments the p x p(p + 1)/2 sums T[j, kl] = sum_i v_i x_ij x_ik x_il
// over the pairs k <= l (column by column of the upper triangle), with v_i
// the adjustment's row factor times w_i (T) and the median's (Tr, for the
// median type).
extern "C" BROLVANE_SELF SEXP chunkSums(SEXP X, SEXP beta, SEXP offset, SEXP y, SEXP weights,
                                        SEXP codes, SEXP Clev, SEXP wmaxLev, SEXP type, SEXP a,
                                        SEXP newton, SEXP disp, SEXP moments)
{
    SEXP dims = Rf_getAttrib(X, R_DimSymbol);
    if (TYPEOF(X) != REALSXP || TYPEOF(dims) != INTSXP || XLENGTH(dims) != 2)
        Rf_error("'X' must be a double matrix");
    const int n = INTEGER(dims)[0], p = INTEGER(dims)[1];
    if (p < 1 || XLENGTH(X) != (R_xlen_t) n * p)
        Rf_error("'X' must have at least one column and as many elements as its dimensions say");
    const double *x = REAL(X), *bt = chunkVec(beta, p, "beta"),
                 *of = chunkVec(offset, n, "offset"), *yy = chunkVec(y, n, "y"),
                 *pw = chunkVec(weights, n, "weights");
    int fam, link;
    familyCodes(codes, &fam, &link);
    const bool lev = !Rf_isNull(Clev);
    const double *C = lev ? chunkVec(Clev, (R_xlen_t) p * p, "Clev") : NULL;
    const double wfloor = DBL_EPSILON * chunkVec(wmaxLev, 1, "wmaxLev")[0];
    if (TYPEOF(type) != INTSXP || XLENGTH(type) != 1 || INTEGER(type)[0] < ctML ||
        INTEGER(type)[0] > ctJeffreys)
        Rf_error("'type' must be the code of a type");
    const int ty = INTEGER(type)[0];
    const double pa = chunkVec(a, 1, "a")[0];
    if (TYPEOF(newton) != LGLSXP || XLENGTH(newton) != 1 || TYPEOF(disp) != LGLSXP ||
        XLENGTH(disp) != 1)
        Rf_error("'newton' and 'disp' must be TRUE or FALSE");
    const bool obs = LOGICAL(newton)[0] == TRUE, withQ = LOGICAL(disp)[0] == TRUE;
    if (TYPEOF(moments) != LGLSXP || XLENGTH(moments) != 1)
        Rf_error("'moments' must be TRUE or FALSE");
    const bool mom = !lev && LOGICAL(moments)[0] == TRUE;
    const bool adjust = (lev || mom) && ty != ctML, median = adjust && ty == ctMedian;
    const bool levAdjust = adjust && lev, levMedian = median && lev;
    const int np = p * (p + 1) / 2;

    SEXP G = PROTECT(Rf_allocMatrix(REALSXP, p, p));
    SEXP s = PROTECT(Rf_allocVector(REALSXP, p));
    SEXP A = PROTECT(levAdjust ? Rf_allocVector(REALSXP, p) : R_NilValue);
    SEXP M = PROTECT(levMedian ? Rf_allocVector(REALSXP, p) : R_NilValue);
    SEXP D = PROTECT(obs ? Rf_allocMatrix(REALSXP, p, p) : R_NilValue);
    SEXP T = PROTECT(mom && adjust ? Rf_allocMatrix(REALSXP, p, np) : R_NilValue);
    SEXP Tr = PROTECT(mom && median ? Rf_allocMatrix(REALSXP, p, np) : R_NilValue);
    double *g = REAL(G), *sv = REAL(s), *av = levAdjust ? REAL(A) : NULL,
           *mv = levMedian ? REAL(M) : NULL, *dv = obs ? REAL(D) : NULL,
           *tv = mom && adjust ? REAL(T) : NULL, *trv = mom && median ? REAL(Tr) : NULL;
    for (R_xlen_t k = 0; k < (R_xlen_t) p * np; k++) {
        if (tv)
            tv[k] = 0;
        if (trv)
            trv[k] = 0;
    }
    for (R_xlen_t k = 0; k < (R_xlen_t) p * p; k++) {
        g[k] = 0;
        if (dv)
            dv[k] = 0;
    }
    for (int j = 0; j < p; j++) {
        sv[j] = 0;
        if (av)
            av[j] = 0;
        if (mv)
            mv[j] = 0;
    }

    // blocks of rows: Xw, the residuals, and where needed X C and d Xw
    const int B = n < 2048 ? (n > 0 ? n : 1) : 2048;
    double *xw = (double *) R_alloc((size_t) B * p, sizeof(double));
    double *rw = (double *) R_alloc(B, sizeof(double));
    double *xc = lev ? (double *) R_alloc((size_t) B * p, sizeof(double)) : NULL;
    double *ah = adjust ? (double *) R_alloc(B, sizeof(double)) : NULL;
    double *rm = median ? (double *) R_alloc(B, sizeof(double)) : NULL;
    double *dxw = obs ? (double *) R_alloc((size_t) B * p, sizeof(double)) : NULL;
    double *u = tv ? (double *) R_alloc((size_t) B * np, sizeof(double)) : NULL;
    double *w = (double *) R_alloc(B, sizeof(double));
    double *eb = (double *) R_alloc(B, sizeof(double));
    double rss = 0, wmax = 0, qSum = 0, devSum = 0;
    const double one = 1, zero = 0;
    const int inc = 1;
    for (int i0 = 0; i0 < n; i0 += B) {
        const int rows = n - i0 < B ? n - i0 : B;
        int rr = rows;
        int ld = B;
        int pp = p;
        int nn = n;
        // the block of X in place, and its linear predictor
        const double *xb = x + i0;
        for (int i = 0; i < rows; i++)
            eb[i] = of[i0 + i];
        F77_CALL(dgemv)("N", &rr, &pp, &one, xb, &nn, bt, &inc, &one, eb, &inc FCONE);
        for (int i = 0; i < rows; i++) {
            const int r = i0 + i;
            const tLinkValues lv = linkValues(link, eb[i], adjust || obs);
            if (!validPoint(fam, link, eb[i], lv.mu)) {
                UNPROTECT(7);
                SEXP no = PROTECT(Rf_ScalarLogical(FALSE));
                const char *nm[] = {"valid"};
                const SEXP vl[] = {no};
                SEXP out = namedList(1, nm, vl);
                UNPROTECT(1);
                return out;
            }
            double V, dV;
            variance(fam, lv.mu, &V, &dV);
            const double wi = pw[r] * lv.mu1 * lv.mu1 / V;
            const bool ok = pw[r] > 0 && wi > 0 && R_FINITE(wi);
            const double sw = ok ? std::sqrt(wi) : 0;
            w[i] = ok ? wi : 0;
            if (ok && wi > wmax)
                wmax = wi;
            rw[i] = ok ? sw * (yy[r] - lv.mu) / lv.mu1 : 0;
            rss += rw[i] * rw[i];
            // the deviance at every point: a converged pass's is the fit's
            const double dr = pw[r] > 0 ? devResid(fam, yy[r], lv.mu, pw[r]) : 0;
            devSum += dr;
            if (withQ && pw[r] > 0)
                qSum += dr + (fam == famGamma ? 2 * pw[r] : 0);
            const bool counts = ok && wi > wfloor;
            if (ah)
                ah[i] = !counts ? 0
                        : ty == ctJeffreys ? pa * (2 * lv.mu2 / lv.mu1 - dV * lv.mu1 / V)
                        : lv.mu2 / (2 * lv.mu1);
            if (rm)
                rm[i] = counts ? wi * (lv.mu1 * dV / (6 * V) - lv.mu2 / (2 * lv.mu1)) : 0;
            const double di = obs && ok ? (yy[r] - lv.mu) * (lv.mu2 / (lv.mu1 * lv.mu1) - dV / V)
                                        : 0;
            for (int j = 0; j < p; j++) {
                const double xij = x[(R_xlen_t) j * n + r];
                xw[(R_xlen_t) j * B + i] = sw * xij;
                if (dxw)
                    dxw[(R_xlen_t) j * B + i] = di * sw * xij;
            }
        }
        gramAdd(rows, p, xw, ld, g);
        crossVecAdd(rows, p, xw, ld, rw, sv);
        if (obs)
            F77_CALL(dgemm)("T", "N", &pp, &pp, &rr, &one, dxw, &ld, xw, &ld, &one, dv, &pp
                            FCONE FCONE);
        if (lev) {
            // X C, then h_i = w_i x_i' C x_i
            F77_CALL(dgemm)("N", "N", &rr, &pp, &pp, &one, xb, &nn, C, &pp, &zero, xc, &ld
                            FCONE FCONE);
            if (ah) {
                for (int i = 0; i < rows; i++) {
                    double h = 0;
                    for (int j = 0; j < p; j++)
                        h += xc[(R_xlen_t) j * B + i] * xb[(R_xlen_t) j * n + i];
                    ah[i] *= w[i] * h;
                }
                crossVecAdd(rows, p, xb, n, ah, av);
            }
            if (rm)
                for (int j = 0; j < p; j++) {
                    const double *c = xc + (R_xlen_t) j * B;
                    double t = 0;
                    for (int i = 0; i < rows; i++)
                        t += rm[i] * c[i] * c[i] * c[i];
                    mv[j] += t;
                }
        }
        if (tv) {
            // the products of pairs of columns times the row factors, then
            // X' times them
            for (int pass = 0; pass < (trv ? 2 : 1); pass++) {
                int kl = 0;
                for (int l = 0; l < p; l++)
                    for (int k = 0; k <= l; k++, kl++) {
                        const double *xk = xb + (R_xlen_t) k * n, *xl = xb + (R_xlen_t) l * n;
                        double *uc = u + (R_xlen_t) kl * B;
                        if (pass == 0)
                            for (int i = 0; i < rows; i++)
                                uc[i] = ah[i] * w[i] * xk[i] * xl[i];
                        else
                            for (int i = 0; i < rows; i++)
                                uc[i] = rm[i] * xk[i] * xl[i];
                    }
                int npp = np;
                F77_CALL(dgemm)("T", "N", &pp, &npp, &rr, &one, xb, &nn, u, &ld, &one,
                                pass == 0 ? tv : trv, &pp FCONE FCONE);
            }
        }
    }
    // the upper triangle that gramAdd filled, mirrored
    for (int j = 0; j < p; j++)
        for (int i = j + 1; i < p; i++)
            g[i + (R_xlen_t) j * p] = g[j + (R_xlen_t) i * p];

    SEXP rs = PROTECT(Rf_ScalarReal(rss));
    SEXP wm = PROTECT(Rf_ScalarReal(wmax));
    SEXP qq = PROTECT(Rf_ScalarReal(withQ ? qSum : NA_REAL));
    SEXP dd = PROTECT(Rf_ScalarReal(devSum));
    SEXP ok = PROTECT(Rf_ScalarLogical(TRUE));
    const char *names[] = {"valid", "G", "s", "rss", "wmax", "A", "medianSums", "D", "q", "dev",
                           "T", "Tr"};
    const SEXP values[] = {ok, G, s, rs, wm, A, M, D, qq, dd, T, Tr};
    SEXP out = namedList(12, names, values);
    UNPROTECT(12);
    return out;
}
