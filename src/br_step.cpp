// One quasi-Fisher scoring step of bias-reduced GLM fitting: the weighted
// least squares of an adjusted working response, whose adjustment needs the
// leverages of the weighted model matrix and, for median bias reduction,
// what it needs of (X'WX)^-1.
#include "huge_pages.h"
#include "named_list.h"
#include "qr_core.h"
#include "br_step.h"
#include <climits>
#include <cmath>

static const double *doubleArg(SEXP v, R_xlen_t n, const char *name)
{
    if (TYPEOF(v) != REALSXP || XLENGTH(v) != n)
        Rf_error("'%s' must be a double vector of length %.0f", name, (double) n);
    return REAL(v);
}

// The step through the Cholesky factor of Xw'Xw: half the work of the QR
// (p^2 n flops for the Gram matrix, as many for Q = Xw R^-1), but its
// errors grow with the square of the condition number. Taken only where the
// Gram matrix, its columns scaled to unit diagonal, has a reciprocal
// condition of at least cholRcond, so that the step and the leverages keep
// about 9 digits; the iteration solves for steps from residuals, so this
// moves no fixed point. Q holds Xw on entry and Q on success; R (p x p)
// the factor. False, with Q untouched, where the bound or the rank test at
// tol fails: the QR takes over.
static const double cholRcond = 1e-7;

template <typename Rhs>
static bool cholLeverageSolve(int n, int p, double *Q, double *v, double *R, double tol, Rhs rhs,
                              double *b)
{
    F77_CALL(dsyrk)(U, T, &p, &n, &dOne, Q, &n, &dZero, R, &p FCONE FCONE);
    double *d = (double *) R_alloc((size_t) p, sizeof(double));
    for (int j = 0; j < p; j++) {
        d[j] = std::sqrt(R[j + (R_xlen_t) j * p]);
        if (!(d[j] > 0) || !R_FINITE(d[j]))
            return false;
    }
    for (int j = 0; j < p; j++)
        for (int i = 0; i <= j; i++)
            R[i + (R_xlen_t) j * p] /= d[i] * d[j];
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
    double rcond;
    double *work = (double *) R_alloc((size_t) 3 * p, sizeof(double));
    int *iwork = (int *) R_alloc((size_t) p, sizeof(int));
    F77_CALL(dpocon)(U, &p, R, &p, &anorm, &rcond, work, iwork, &inf FCONE);
    if (!(rcond >= cholRcond))
        return false;
    // the factor of Xw'Xw itself: column j of the scaled one times d_j
    for (int j = 0; j < p; j++)
        for (int i = 0; i < p; i++)
            R[i + (R_xlen_t) j * p] = i <= j ? R[i + (R_xlen_t) j * p] * d[j] : 0.0;
    if (!fullRank(p, p, R, tol))
        return false;

    F77_CALL(dtrsm)("R", U, N, N, &n, &p, &dOne, R, &p, Q, &n FCONE FCONE FCONE FCONE);
    for (int i = 0; i < n; i++)
        v[i] = 0;
    for (int j = 0; j < p; j++) {
        const double *q = Q + (R_xlen_t) j * n;
        for (int i = 0; i < n; i++)
            v[i] += q[i] * q[i];
    }
    for (int i = 0; i < n; i++)
        v[i] = rhs(i, v[i]);
    // b = R^-1 Q' v = (Xw'Xw)^-1 Xw' v
    F77_CALL(dgemv)(T, &n, &p, &dOne, Q, &n, v, &iOne, &dZero, b, &iOne FCONE);
    F77_CALL(dtrsv)(U, N, N, &p, R, &p, b, &iOne FCONE FCONE FCONE);
    return true;
}

// X: the n x p model matrix (double); sw: the square roots of the working
// weights (0 leaves a row out); t: the working response times sw; ah: the
// adjustment per unit of leverage; vm: NULL, or the weights of the median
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
// qr() gives it (NULL otherwise). NULL when Xw is rank deficient at the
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
    const double *w = doubleArg(sw, n, "sw"), *tt = doubleArg(t, n, "t"),
                 *a = doubleArg(ah, n, "ah");
    const double *m = Rf_isNull(vm) ? NULL : doubleArg(vm, n, "vm");
    const double *d = Rf_isNull(dw) ? NULL : doubleArg(dw, n, "dw");
    bool useQR;
    const double tl = brStepTol(tol, qr, &useQR);
    return brStepCore(X, n, p, w, tt, a, m, d, tl, useQR);
}

SEXP brStepCore(SEXP X, int n, int p, const double *w, const double *tt, const double *a,
                const double *m, const double *d, double tl, bool useQR)
{
    int lw, rk, npp, inf;
    tQRScratch s = transientScratch(n, p, &lw, &rk, &npp, &inf);
    const double *x = REAL(X);
    for (int j = 0; j < p; j++) {
        const R_xlen_t off = (R_xlen_t) j * n;
        for (int i = 0; i < n; i++)
            s.Q[off + i] = w[i] * x[off + i];
    }
    auto rhs = [tt, a](int i, double h) { return tt[i] + a[i] * h; };
    SEXP b = PROTECT(Rf_allocVector(REALSXP, p));
    double *bb = REAL(b);
    SEXP Rf = PROTECT(Rf_allocMatrix(REALSXP, p, p));
    double *Rm = REAL(Rf);
    SEXP qrm = R_NilValue, qraux = R_NilValue;
    if (useQR || !cholLeverageSolve(n, p, s.Q, s.v, Rm, tl, rhs, bb)) {
        qrm = PROTECT(Rf_allocMatrix(REALSXP, n, p));
        qraux = PROTECT(Rf_allocVector(REALSXP, p));
        double *Xw = REAL(qrm);
        hugePages(Xw, (size_t) n * p * sizeof(double));
        F77_CALL(dcopy)(&npp, s.Q, &iOne, Xw, &iOne);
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
    } else {
        PROTECT(qrm);
        PROTECT(qraux);
    }

    // M = Q' D Q while s.Q holds Q (the median's G overwrites it)
    double *M = NULL;
    if (d) {
        M = (double *) R_alloc((size_t) p * p, sizeof(double));
        double *dq = (double *) R_alloc(n, sizeof(double));
        for (int j = 0; j < p; j++) {
            const double *q = s.Q + (R_xlen_t) j * n;
            for (int i = 0; i < n; i++)
                dq[i] = d[i] * q[i];
            F77_CALL(dgemv)(T, &n, &p, &dOne, s.Q, &n, dq, &iOne, &dZero, M + (R_xlen_t) j * p,
                            &iOne FCONE);
        }
    }

    if (m) {
        // R^-1; C_jj is the squared norm of its row j,
        // and G = Xw R^-1 R^-T = Q R^-T overwrites Q: O(n p^2) for all j.
        double *Ri = (double *) R_alloc((size_t) p * p, sizeof(double));
        for (int j = 0; j < p; j++)
            for (int i = 0; i < p; i++)
                Ri[i + (R_xlen_t) j * p] = Rm[i + (R_xlen_t) j * p];
        F77_CALL(dtrtri)(U, N, &p, Ri, &p, &inf FCONE FCONE);
        F77_CALL(dtrmm)("R", U, T, N, &n, &p, &dOne, Ri, &p, s.Q, &n
                        FCONE FCONE FCONE FCONE);
        for (int j = 0; j < p; j++) {
            double cjj = 0;
            for (int k = j; k < p; k++)
                cjj += Ri[j + (R_xlen_t) k * p] * Ri[j + (R_xlen_t) k * p];
            const double *g = s.Q + (R_xlen_t) j * n;
            double u = 0;
            for (int i = 0; i < n; i++)
                u += m[i] * g[i] * g[i] * g[i];
            bb[j] += u / cjj;
        }
    }

    // Xw'(I - D)Xw = R'(I - M)R: newton = R^-1 (I - M)^-1 R b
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
    const char *names[] = {"coefficients", "newton", "R", "qr", "qraux"};
    const SEXP values[] = {b, newton, Rf, qrm, qraux};
    SEXP out = namedList(5, names, values);
    UNPROTECT(5);
    return out;
}
