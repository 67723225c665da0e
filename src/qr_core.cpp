// Pieces of the QR computation that do not depend on where its blocks live.
#include "huge_pages.h"
#include "qr_core.h"
#include <cmath>

// Column k of R has the norm of the column of X it came from, so
// |R[k, k]| / ||R[1:k, k]|| is the part of that column outside the span of
// the columns before it: lm()'s test, independent of column scale.
bool fullRank(int n, int p, const double *X, double tol)
{
    for (int k = 0; k < p; k++) {
        const double *col = X + (R_xlen_t) k * n;
        int len = k + 1;
        double norm = F77_CALL(dnrm2)(&len, col, &iOne);
        if (R_FINITE(norm) && std::fabs(col[k]) <= tol * norm)
            return false;
    }
    return true;
}

tQRScratch transientScratch(int n, int p, int *lwork, int *rank, int *np, int *info, bool withQ)
{
    *rank = p;
    *np = n * p;
    // ask both routines; never less than the unblocked minimum
    double q1 = 0, q2 = 0;
    int query = -1;
    F77_CALL(dgeqp3)(&n, &p, NULL, &n, NULL, NULL, &q1, &query, info);
    F77_CALL(dorgqr)(&n, &p, &p, NULL, &n, NULL, &q2, &query, info);
    double want = q1 > q2 ? q1 : q2;
    *lwork = want > 3.0 * p + 1 ? (int) want : 3 * p + 1;

    tQRScratch s;
    s.Q = withQ ? (double *) R_alloc((size_t) *np, sizeof(double)) : NULL;
    if (withQ)
        hugePages(s.Q, (size_t) *np * sizeof(double));
    s.v = (double *) R_alloc((size_t) n, sizeof(double));
    s.work = (double *) R_alloc((size_t) *lwork, sizeof(double));
    s.tau = (double *) R_alloc((size_t) p, sizeof(double));
    s.jpvt = (int *) R_alloc((size_t) p, sizeof(int));
    s.lwork = lwork;
    s.rank = rank;
    s.np = np;
    s.info = info;
    return s;
}

void columnNames(SEXP from, SEXP to)
{
    SEXP dn = Rf_getAttrib(from, R_DimNamesSymbol);
    if (Rf_isNull(dn) || Rf_isNull(VECTOR_ELT(dn, 1)))
        return;
    SEXP names = PROTECT(Rf_allocVector(VECSXP, 2));
    SET_VECTOR_ELT(names, 1, VECTOR_ELT(dn, 1));
    Rf_setAttrib(to, R_DimNamesSymbol, names);
    UNPROTECT(1);
}
