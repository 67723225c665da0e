#' First-order bias of a GLM's maximum-likelihood estimate
#'
#' For an \eqn{n \times p}{n x p} matrix `X` and divisors `d`, `glmBias()`
#' returns \eqn{b = (X^T X)^{-1} X^T \xi}{b = (X'X)^-1 X' xi} with
#' \eqn{\xi_i = -h_i / (2 d_i)}{xi_i = -h_i / (2 d_i)}, where \eqn{h_i} is
#' the leverage of row \eqn{i}. With \eqn{X = W^{1/2} X_{model}}{X = sqrt(w) * model matrix}
#' and the family's divisors, \eqn{d_i = \mu'_i \sqrt{w_i} / (\phi \mu''_i)}{d_i =
#' mu'_i sqrt(w_i) / (phi mu''_i)}, this is the first-order bias of the
#' maximum-likelihood estimate (Cordeiro and McCullagh, 1991), the quantity
#' that bias-corrected fitting subtracts. For logistic regression
#' \eqn{d_i = \sqrt{w_i} / (1 - 2\pi_i)}{d_i = sqrt(w_i) / (1 - 2 pi_i)}.
#'
#' The computation goes through a QR factorisation of a private copy of `X`
#' with column pivoting, each column first scaled by a power of two (exact,
#' and it keeps the factorisation from overflowing), in a native workspace that
#' is reused while the size of `X` stays the same (see [glmBiasRelease()]);
#' beyond 333 columns the blocks are sized for the call. The result does not
#' depend on earlier calls.
#'
#' @param X A numeric (double or integer) matrix with at least as many rows
#'   as columns, of full column rank, without `NA`, `NaN` or infinite values.
#'   It is not modified.
#' @param d A numeric vector of length `nrow(X)` without `NA`, `NaN` or
#'   zeros. An infinite divisor contributes \eqn{\xi_i = 0}{xi_i = 0}.
#' @param ... For the matrix method, nothing: any further argument is an
#'   error. For methods, their own arguments.
#' @param tol Relative tolerance of the rank test: `X` is rank deficient when
#'   some column's part outside the span of the columns pivoted before it has
#'   a norm of at most `tol` times the column's norm, the test [lm()] applies.
#' @return A numeric vector of length `ncol(X)`, named by `colnames(X)`.
#' @seealso [glmBias.glm()] for the bias of a fitted glm.
#' @references Cordeiro, G. M. and McCullagh, P. (1991). Bias correction in
#'   generalized linear models. *Journal of the Royal Statistical Society,
#'   Series B*, 53, 629--643.
#' @export
#' @examples
#' set.seed(1)
#' x <- rnorm(60)
#' y <- rbinom(60, 1, plogis(0.3 + 0.8 * x))
#' fit <- glm(y ~ x, family = binomial)
#'
#' # logistic regression: w = pr (1 - pr), d = sqrt(w) / (1 - 2 pr)
#' pr <- fitted(fit)
#' w <- pr * (1 - pr)
#' X <- sqrt(w) * model.matrix(fit)
#' bias <- glmBias(X, d = sqrt(w) / (1 - 2 * pr))
#' bias
#' coef(fit) - bias  # bias-corrected estimate
#' all.equal(bias, glmBias(fit))
glmBias <- function(X, ...) UseMethod("glmBias")

#' @export
glmBias.default <- function(X, ...) {
  stop("'X' must be a numeric matrix or a fitted \"glm\"", call. = FALSE)
}

#' @rdname glmBias
#' @export
glmBias.matrix <- function(X, d, ..., tol = 1e-7) {
  if (...length())
    stopUnused(...)
  b <- .Call(.native$glmBiasChecked, X, d, tol)
  if (is.null(b))
    stop(sprintf("'X' is rank deficient: its columns are linearly dependent (relative tolerance %g)",
                 tol), call. = FALSE)
  b
}
