// One quasi-Fisher scoring step of bias-reduced GLM fitting: the weighted
// least squares of an adjusted working response, whose adjustment needs the
// leverages of the weighted model matrix and, for median bias reduction,
// what it needs of (X'WX)^-1.
#include "huge_pages.h"
#include "named_list.h"
#include "qr_core.h"
#include "br_step.h"
#include "gram_kernels.h"
#include <climits>
#include <cstdlib>
#include <cmath>

static const double *doubleArg(SEXP v, R_xlen_t n, const char *name)
{
    if (TYPEOF(v) != REALSXP || XLENGTH(v) != n)
        Rf_error("'%s' must be a double vector of length %.0f", name, (double) n);
    return REAL(v);
}

// R^-1 of the upper triangular p x p R, in a block of the call
static const double *inverseR(int p, const double *R)
{
    double *Ri = (double *) R_alloc((size_t) p * p, sizeof(double));
    for (R_xlen_t k = 0; k < (R_xlen_t) p * p; k++)
        Ri[k] = R[k];
    int inf;
    F77_CALL(dtrtri)(U, N, &p, Ri, &p, &inf FCONE FCONE);
    return Ri;
}

// Q' D Q added to M (p x p), for the rows of Q (rows x p, leading
// dimension ld); dq a scratch of rows doubles.
static void addQDQ(int rows, int p, const double *Q, int ld, const double *d, double *dq,
                   double *M)
{
    for (int j = 0; j < p; j++) {
        const double *q = Q + (R_xlen_t) j * ld;
        for (int i = 0; i < rows; i++)
            dq[i] = d[i] * q[i];
        F77_CALL(dgemv)(T, &rows, &p, &dOne, Q, &ld, dq, &iOne, &dOne, M + (R_xlen_t) j * p,
                        &iOne FCONE);
    }
}

// The median's sums u_j += sum_i m_i G_ij^3 over the rows of Q, with G =
// Q R^-T (Ri = R^-1), which overwrites Q.
static void addMedian(int rows, int p, double *Q, int ld, const double *Ri, const double *m,
                      double *u)
{
    F77_CALL(dtrmm)("R", U, T, N, &rows, &p, &dOne, Ri, &p, Q, &ld FCONE FCONE FCONE FCONE);
    for (int j = 0; j < p; j++) {
        const double *g = Q + (R_xlen_t) j * ld;
        double s = 0;
        for (int i = 0; i < rows; i++)
            s += m[i] * g[i] * g[i] * g[i];
        u[j] += s;
    }
}

// The step through the Cholesky factor R of Xw'Xw, Xw = sw * X, in blocks
// of rows: Xw is never formed whole, and each block is read twice (for the
// Gram matrix, then for Q = Xw R^-1, the leverages and the sums over rows),
// p^2 n flops each, where the QR takes twice as many and an n x p copy. Its
// errors grow with the square of the condition number, so it is taken only
// where the Gram matrix, columns scaled to unit diagonal, has a reciprocal
// condition of at least cholRcond: the step and the leverages keep about 9
// digits, and the iteration solves for steps from residuals, so this moves
// no fixed point. On success R (p x p), b (without the median's term), u
// (its sums, with m) and M (with d, zeroed by the caller) are set; false
// where the bound or the rank test at tol fails, and the QR takes over.
static const double cholRcond = 1e-7;

template <typename Rhs>
static bool cholStep(const double *x, int n, int p, const double *w, double tol, Rhs rhs,
                     const double *m, const double *d, double *R, double *b, double *u, double *M,
                     const double **Ri)
{
    const int B = n < 64 ? n : (32768 / p > n ? n : (32768 / p < 64 ? 64 : 32768 / p));
    const int ld = blockLead(B);
    // R^-1 for the median from R (before the plain block, which nothing
    // after it may leave by an R error)
    double *RiBuf = m ? (double *) R_alloc((size_t) p * p, sizeof(double)) : NULL;
    // the row blocks (a block, the right-hand side, d's products) and the
    // small pieces in one plain block, freed on every return: the
    // iteration's steps reuse the memory instead of leaving R's heap a
    // block of 32768 doubles each
    const size_t nb = (size_t) ld * p + 2 * (size_t) B + 5 * (size_t) p;
    double *heap = (double *) std::malloc(nb * sizeof(double));
    double *block = heap ? heap : (double *) R_alloc(nb, sizeof(double));
    struct tFree {
        void *p;
        ~tFree() { std::free(p); }
    } owned{heap};
    double *buf = block, *v = buf + (size_t) ld * p, *dq = v + B, *dg = dq + B,
           *work = dg + p;
    int *iwork = (int *) (work + 3 * p);
    auto fill = [&](int i0, int rows) {
        for (int j = 0; j < p; j++) {
            const double *xc = x + (R_xlen_t) j * n + i0;
            double *bc = buf + (R_xlen_t) j * ld;
            for (int i = 0; i < rows; i++)
                bc[i] = w[i0 + i] * xc[i];
        }
    };
    for (R_xlen_t k = 0; k < (R_xlen_t) p * p; k++)
        R[k] = 0;
    for (int i0 = 0; i0 < n; i0 += B) {
        int rows = n - i0 < B ? n - i0 : B;
        fill(i0, rows);
        gramAdd(rows, p, buf, ld, R);
    }
    for (int j = 0; j < p; j++) {
        dg[j] = std::sqrt(R[j + (R_xlen_t) j * p]);
        if (!(dg[j] > 0) || !R_FINITE(dg[j]))
            return false;
    }
    for (int j = 0; j < p; j++)
        for (int i = 0; i <= j; i++)
            R[i + (R_xlen_t) j * p] /= dg[i] * dg[j];
    double anorm = 0;
    for (int j = 0; j < p; j++) {
        double col = 0;
        for (int i = 0; i < p; i++)
            col += std::fabs(R[(i <= j ? i : j) + (R_xlen_t) (i <= j ? j : i) * p]);
        anorm = col > anorm ? col : anorm;
    }
    int inf;
    F77_CALL(dpotrf)(U, &p, R, &p, &inf FCONE);
    if (inf != 0)
        return false;
    // (one column scaled to unit norm is conditioned perfectly, unless the
    // scaling left rounding's traces: the null models' many short fits skip
    // the estimate)
    double rcond = 1;
    if (p > 1 || !(R[0] >= 0.5 && R[0] <= 2))
        F77_CALL(dpocon)(U, &p, R, &p, &anorm, &rcond, work, iwork, &inf FCONE);
    if (!(rcond >= cholRcond))
        return false;
    // the factor of Xw'Xw itself: column j of the scaled one times d_j
    for (int j = 0; j < p; j++)
        for (int i = 0; i < p; i++)
            R[i + (R_xlen_t) j * p] = i <= j ? R[i + (R_xlen_t) j * p] * dg[j] : 0.0;
    if (!fullRank(p, p, R, tol))
        return false;
    if (m) {
        for (R_xlen_t k = 0; k < (R_xlen_t) p * p; k++)
            RiBuf[k] = R[k];
        F77_CALL(dtrtri)(U, N, &p, RiBuf, &p, &inf FCONE FCONE);
        *Ri = RiBuf;
    }

    // b = R^-1 Q' v = (Xw'Xw)^-1 Xw' v, v_i = rhs(i, h_i)
    for (int j = 0; j < p; j++)
        b[j] = 0;
    for (int i0 = 0; i0 < n; i0 += B) {
        int rows = n - i0 < B ? n - i0 : B;
        // one block of all the rows still holds them from the Gram pass
        if (B < n)
            fill(i0, rows);
        // Q = Xw R^-1 in place, and its leverages
        solveRowsLeverage(rows, p, R, buf, ld, v);
        for (int i = 0; i < rows; i++)
            v[i] = rhs(i0 + i, v[i]);
        crossVecAdd(rows, p, buf, ld, v, b);
        if (d)
            addQDQ(rows, p, buf, ld, d + i0, dq, M);
        if (m)
            addMedian(rows, p, buf, ld, *Ri, m + i0, u);
    }
    F77_CALL(dtrsv)(U, N, N, &p, R, &p, b, &iOne FCONE FCONE FCONE);
    return true;
}

// X: the n x p model matrix (double); sw: the square roots of the working
// weights (0 leaves a row out); t: the working response times sw; ah: the
// adjustment per unit of leverage (NULL: none, and with the QR no Q is
// formed); vm: NULL (always, without ah), or the weights of the median
// adjustment; dw: NULL, or the share d_i of each row's expected weight that
// its observed weight lacks; qr: TRUE to factorise by QR and return it,
// FALSE to take the Cholesky factor where it is accurate enough. Returns a
// list: the new coefficients
//   b = (Xw'Xw)^-1 Xw' (t + ah h) + u,   u_j = sum_i vm_i G_ij^3 / C_jj,
// with Xw = sw * X, h its leverages, C = (Xw'Xw)^-1 and G = Xw C; with dw,
// newton = (Xw' (I - D) Xw)^-1 Xw'Xw b, the same right-hand side solved
// with the observed information (NULL where that is not positive definite);
// R, an upper triangular p x p matrix with R'R = Xw'Xw; and, where the QR
// was used, the QR of Xw (qr, with the column names of X, and qraux) as
// qr() gives it and Q' (t + ah h) (effects, as qr.qty() gives it) (NULL
// otherwise). NULL when Xw is rank deficient at the
// relative tolerance tol.
void brStepDims(SEXP X, int *n, int *p)
{
    SEXP dims = Rf_getAttrib(X, R_DimSymbol);
    if (TYPEOF(X) != REALSXP || TYPEOF(dims) != INTSXP || XLENGTH(dims) != 2)
        Rf_error("'X' must be a double matrix");
    *n = INTEGER(dims)[0];
    *p = INTEGER(dims)[1];
    if (*p < 1 || *n < *p || (double) *n * (double) *p > (double) INT_MAX)
        Rf_error("'X' must have at least one column and at least as many rows as columns, "
                 "and at most %d elements", INT_MAX);
    // dimensions forged onto a shorter vector (readRDS) must not be read past
    if (XLENGTH(X) != (R_xlen_t) *n * *p)
        Rf_error("'X' has %.0f elements where its dimensions promise %.0f", (double) XLENGTH(X),
                 (double) *n * (double) *p);
}

double brStepTol(SEXP tol, SEXP qr, bool *useQR)
{
    if (TYPEOF(tol) != REALSXP || XLENGTH(tol) != 1 || !(REAL(tol)[0] >= 0 && REAL(tol)[0] < 1))
        Rf_error("'tol' must be one number in [0, 1)");
    if (TYPEOF(qr) != LGLSXP || XLENGTH(qr) != 1 || LOGICAL(qr)[0] == NA_LOGICAL)
        Rf_error("'qr' must be TRUE or FALSE");
    *useQR = LOGICAL(qr)[0];
    return REAL(tol)[0];
}

extern "C" SEXP brStep(SEXP X, SEXP sw, SEXP t, SEXP ah, SEXP vm, SEXP tol, SEXP dw, SEXP qr)
{
    int n, p;
    brStepDims(X, &n, &p);
    const double *w = doubleArg(sw, n, "sw"), *tt = doubleArg(t, n, "t");
    const double *a = Rf_isNull(ah) ? NULL : doubleArg(ah, n, "ah");
    const double *m = Rf_isNull(vm) ? NULL : doubleArg(vm, n, "vm");
    const double *d = Rf_isNull(dw) ? NULL : doubleArg(dw, n, "dw");
    if (!a && m)
        Rf_error("'vm' needs 'ah'");
    bool useQR;
    const double tl = brStepTol(tol, qr, &useQR);
    return brStepCore(X, n, p, w, tt, a, m, d, tl, useQR);
}

// The names of a step's list, made once and never changed (a names<- in R
// copies them): every step of every fit returns one.
static SEXP stepNames()
{
    static SEXP nm = NULL;
    if (!nm) {
        const char *names[] = {"coefficients", "newton", "R", "qr", "qraux", "effects"};
        SEXP v = Rf_allocVector(STRSXP, 6);
        R_PreserveObject(v);
        for (int k = 0; k < 6; k++)
            SET_STRING_ELT(v, k, Rf_mkChar(names[k]));
        MARK_NOT_MUTABLE(v);
        nm = v;
    }
    return nm;
}

SEXP brStepCore(SEXP X, int n, int p, const double *w, const double *tt, const double *a,
                const double *m, const double *d, double tl, bool useQR)
{
    const double *x = REAL(X);
    auto rhs = [tt, a](int i, double h) { return a ? tt[i] + a[i] * h : tt[i]; };
    SEXP b = PROTECT(Rf_allocVector(REALSXP, p));
    double *bb = REAL(b);
    SEXP Rf = PROTECT(Rf_allocMatrix(REALSXP, p, p));
    double *Rm = REAL(Rf);
    double *M = d ? (double *) R_alloc((size_t) p * p, sizeof(double)) : NULL;
    double *u = m ? (double *) R_alloc((size_t) p, sizeof(double)) : NULL;
    const double *Ri = NULL;
    for (int j = 0; j < p; j++) {
        if (u)
            u[j] = 0;
        for (int i = 0; M && i < p; i++)
            M[i + (R_xlen_t) j * p] = 0;
    }
    SEXP qrm = R_NilValue, qraux = R_NilValue, eff = R_NilValue;
    tQRScratch s;
    // cholStep writes u and M only once it has succeeded
    if (useQR || !cholStep(x, n, p, w, tl, rhs, m, d, Rm, bb, u, M, &Ri)) {
        int lw, rk, npp, inf;
        // without an adjustment no leverages, and so no copy to form Q from
        const bool lev = a || d;
        s = transientScratch(n, p, &lw, &rk, &npp, &inf, lev);
        qrm = PROTECT(Rf_allocMatrix(REALSXP, n, p));
        qraux = PROTECT(Rf_allocVector(REALSXP, p));
        double *Xw = REAL(qrm);
        hugePages(Xw, (size_t) n * p * sizeof(double));
        for (int j = 0; j < p; j++) {
            const R_xlen_t off = (R_xlen_t) j * n;
            for (int i = 0; i < n; i++)
                Xw[off + i] = w[i] * x[off + i];
        }
        if (lev)
            F77_CALL(dcopy)(&npp, Xw, &iOne, s.Q, &iOne);
        // The columns are known to be of full rank: keep them in place, which
        // also makes the factorisation the blocked, unpivoted one.
        for (int j = 0; j < p; j++)
            s.jpvt[j] = j + 1;
        s.tau = REAL(qraux);
        if (!leverageSolve(s, n, p, Xw, tl, rhs, bb, true)) {
            UNPROTECT(4);
            return R_NilValue;
        }
        for (int j = 0; j < p; j++)
            for (int i = 0; i < p; i++)
                Rm[i + (R_xlen_t) j * p] = i <= j ? Xw[i + (R_xlen_t) j * n] : 0.0;
        // Q' times the right-hand side, as qr.qty() gives it (the glm object's
        // effects): the solve left its tail in s.v, and its head is R b
        eff = PROTECT(Rf_allocVector(REALSXP, n));
        double *e = REAL(eff);
        for (int i = p; i < n; i++)
            e[i] = s.v[i];
        F77_CALL(dcopy)(&p, bb, &iOne, e, &iOne);
        F77_CALL(dtrmv)(U, N, N, &p, Xw, &n, e, &iOne FCONE FCONE FCONE);
        // s.Q holds Q: the sums over rows in one block of n rows
        if (d)
            addQDQ(n, p, s.Q, n, d, (double *) R_alloc(n, sizeof(double)), M);
        if (m) {
            Ri = inverseR(p, Rm);
            addMedian(n, p, s.Q, n, Ri, m, u);
        }
    } else {
        PROTECT(qrm);
        PROTECT(qraux);
        PROTECT(eff);
    }
    // the median's term, u_j / C_jj, C_jj the squared norm of row j of R^-1
    for (int j = 0; m && j < p; j++) {
        double cjj = 0;
        for (int k = j; k < p; k++)
            cjj += Ri[j + (R_xlen_t) k * p] * Ri[j + (R_xlen_t) k * p];
        bb[j] += u[j] / cjj;
    }

    // Xw'(I - D)Xw = R'(I - M)R: newton = R^-1 (I - M)^-1 R b
    int inf;
    SEXP newton = PROTECT(M ? Rf_allocVector(REALSXP, p) : R_NilValue);
    if (M) {
        for (int j = 0; j < p; j++) {
            for (int i = 0; i < p; i++)
                M[i + (R_xlen_t) j * p] = (i == j) - M[i + (R_xlen_t) j * p];
        }
        double *z = REAL(newton);
        F77_CALL(dcopy)(&p, bb, &iOne, z, &iOne);
        F77_CALL(dtrmv)(U, N, N, &p, Rm, &p, z, &iOne FCONE FCONE FCONE);
        F77_CALL(dpotrf)(U, &p, M, &p, &inf FCONE);
        if (inf == 0) {
            F77_CALL(dpotrs)(U, &p, &iOne, M, &p, z, &p, &inf FCONE);
            F77_CALL(dtrsv)(U, N, N, &p, Rm, &p, z, &iOne FCONE FCONE FCONE);
        } else {
            newton = R_NilValue;
        }
    }

    // The factorisation in LINPACK's storage, as qr() and glm.fit() leave it:
    // H_j = I - u u' / u_1 with u = tau_j v_j, u_1 kept in qraux.
    if (!Rf_isNull(qrm)) {
        double *Xw = REAL(qrm);
        for (int j = 0; j < p; j++) {
            double *col = Xw + (R_xlen_t) j * n;
            for (int i = j + 1; i < n; i++)
                col[i] *= s.tau[j];
        }
        columnNames(X, qrm);
    }
    const SEXP values[] = {b, newton, Rf, qrm, qraux, eff};
    SEXP out = PROTECT(Rf_allocVector(VECSXP, 6));
    for (int k = 0; k < 6; k++)
        SET_VECTOR_ELT(out, k, values[k]);
    Rf_setAttrib(out, R_NamesSymbol, stepNames());
    UNPROTECT(7);
    return out;
}
