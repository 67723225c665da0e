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
#' The computation goes through a column-pivoted QR factorisation of a private
#' copy of `X`, in a native workspace that is reused while the size of `X`
#' stays the same (see [glmBiasRelease()]).
#'
#' @param X A numeric (double or integer) matrix with at least as many rows
#'   as columns, of full column rank, without `NA`, `NaN` or infinite values,
#'   and with at most 333 columns. It is not modified.
#' @param d A numeric vector of length `nrow(X)` without `NA`, `NaN` or
#'   zeros. An infinite divisor contributes \eqn{\xi_i = 0}{xi_i = 0}.
#' @param ... Further arguments for methods, not used.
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
glmBias.matrix <- function(X, d, ...) {
  dx <- dim(X)
  n <- dx[1L]
  p <- dx[2L]
  if ((!is.double(X) && !is.integer(X)) || p < 1L || p > 333L || n < p)
    stopBadX(X)
  if ((!is.double(d) && !is.integer(d)) || length(d) != n)
    stopBadD(d, n)
  zero <- any(d == 0)  # NA when d holds NA or NaN
  if (is.na(zero) || zero)
    stopBadD(d, n)

  # before the copy: it refuses a size the workspace cannot hold
  if (.workspace$n != n || .workspace$p != p)
    setWorkspace(n, p)

  # The native routine factorises its argument in place: give it a copy.
  Xc <- as.double(X)
  # A finite sum means every element is finite; an infinite one may be overflow.
  if (!is.finite(sum(Xc)) && !all(is.finite(Xc)))
    stop("'X' must not contain NA, NaN or infinite values", call. = FALSE)
  b <- .Call(C_getGlmBias, Xc, as.double(d), n, p)
  names(b) <- dimnames(X)[[2L]]
  b
}

stopBadX <- function(X) {
  if (!is.double(X) && !is.integer(X))
    stop("'X' must be a numeric matrix, not of type ", typeof(X), call. = FALSE)
  n <- nrow(X)
  p <- ncol(X)
  if (p < 1L)
    stop("'X' must have at least one column", call. = FALSE)
  if (p > 333L)
    stop(sprintf("'X' has %d columns; at most 333 are supported", p), call. = FALSE)
  stop(sprintf("'X' must have at least as many rows as columns; it is %d x %d", n, p),
       call. = FALSE)
}

stopBadD <- function(d, n) {
  if ((!is.double(d) && !is.integer(d)) || length(d) != n)
    stop(sprintf("'d' must be a numeric vector of length nrow(X) = %d", n), call. = FALSE)
  if (anyNA(d))
    stop("'d' must not contain NA or NaN", call. = FALSE)
  stop("'d' must not contain zeros", call. = FALSE)
}
