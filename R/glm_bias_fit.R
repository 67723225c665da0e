#' First-order bias of a fitted glm
#'
#' The bias of the maximum-likelihood coefficient estimates of a fitted
#' [glm()] to first order in \eqn{1/n} (Cordeiro and McCullagh, 1991),
#' computed at the estimate by the same native routine as the matrix method:
#' with working weights \eqn{w_i = p_i \mu'^2_i / V(\mu_i)}{w_i = prior_i
#' mu'_i^2 / V(mu_i)}, `X` is \eqn{\sqrt{w}}{sqrt(w)} times the model matrix
#' and \eqn{d_i = \mu'_i \sqrt{w_i} / (\phi \mu''_i)}{d_i = mu'_i sqrt(w_i) /
#' (phi mu''_i)}, where \eqn{\mu'} and \eqn{\mu''} are the first two
#' derivatives of the inverse link. Subtracting the bias from `coef(X)` gives
#' the bias-corrected estimate.
#'
#' \eqn{\mu''} is exact for the links of [make.link()] (logit, probit,
#' cauchit, cloglog, identity, log, sqrt, 1/mu^2, inverse); for any other
#' link it is a Richardson-extrapolated central difference of the family's
#' `mu.eta`. An identity link gives a bias of exactly zero. Observations with
#' zero weight are left out.
#'
#' @param X A fitted `glm` object that converged, without aliased
#'   coefficients.
#' @param dispersion The dispersion \eqn{\phi}{phi}, or `NULL` (the default)
#'   for 1 with the binomial and Poisson families and the Pearson estimate
#'   with the others, as [summary.glm()] takes it.
#' @param ... Not used.
#' @return A numeric vector named like `coef(X)`.
#' @rdname glmBias.glm
#' @export
#' @examples
#' # oesophageal cancer cases and controls by age and alcohol group
#' fit <- glm(cbind(ncases, ncontrols) ~ agegp + alcgp, data = esoph,
#'            family = binomial)
#' bias <- glmBias(fit)
#' cbind(estimate = coef(fit), bias = bias, corrected = coef(fit) - bias)
#'
#' # Gamma regression: the dispersion is estimated unless given
#' clotting <- data.frame(u = c(5, 10, 15, 20, 30, 40, 60, 80, 100),
#'                        lot1 = c(118, 58, 42, 35, 27, 25, 21, 19, 18))
#' gfit <- glm(lot1 ~ log(u), data = clotting, family = Gamma)
#' glmBias(gfit)
#' glmBias(gfit, dispersion = 0.002)
glmBias.glm <- function(X, dispersion = NULL, ...) {
  cf <- X$coefficients
  if (anyNA(cf))
    stop("'X' has aliased (NA) coefficients: ", paste(names(cf)[is.na(cf)], collapse = ", "),
         "; refit without them", call. = FALSE)
  if (!isTRUE(X$converged))
    stop("'X' did not converge: its bias at a non-converged estimate has no meaning",
         call. = FALSE)
  fam <- X$family
  phi <- glmDispersion(X, fam, dispersion)

  eta <- X$linear.predictors
  mu1 <- fam$mu.eta(eta)
  w <- X$prior.weights * mu1^2 / fam$variance(X$fitted.values)
  use <- w > 0
  mu2 <- muSecond(fam, eta[use])
  mm <- stats::model.matrix(X)[use, , drop = FALSE]
  sw <- sqrt(w[use])
  b <- glmBias.matrix(sw * mm, mu1[use] * sw / (phi * mu2))
  names(b) <- names(cf)
  b
}

# As summary.glm(): a given dispersion is used as it is; otherwise 1 for the
# binomial and Poisson families and the Pearson estimate for the others.
glmDispersion <- function(fit, fam, dispersion) {
  if (!is.null(dispersion)) {
    if (!is.numeric(dispersion) || length(dispersion) != 1L || !is.finite(dispersion) ||
        dispersion <= 0)
      stop("'dispersion' must be NULL or one positive finite number", call. = FALSE)
    return(as.double(dispersion))
  }
  if (fam$family %in% c("binomial", "poisson"))
    return(1)
  if (fit$df.residual < 1)
    stop("the dispersion cannot be estimated without residual degrees of freedom; give 'dispersion'",
         call. = FALSE)
  wt <- fit$weights
  sum((wt * fit$residuals^2)[wt > 0]) / fit$df.residual
}

# d^2 mu / d eta^2 for the family's link at eta.
muSecond <- function(fam, eta) {
  switch(fam$link,
    logit = fam$mu.eta(eta) * (1 - 2 * stats::plogis(eta)),
    probit = -eta * stats::dnorm(eta),
    cauchit = -2 * eta / (pi * (1 + eta^2)^2),
    cloglog = exp(eta - exp(eta)) * (1 - exp(eta)),
    identity = rep(0, length(eta)),
    log = exp(eta),
    sqrt = rep(2, length(eta)),
    "1/mu^2" = 0.75 * eta^-2.5,
    inverse = 2 / eta^3,
    richardson(fam$mu.eta, eta)
  )
}

# Central difference of f at x, extrapolated from steps h and h/2: error
# O(h^4), so h near the fifth root of the machine epsilon.
richardson <- function(f, x) {
  h <- 1e-3 * pmax(abs(x), 1)
  central <- function(h) (f(x + h) - f(x - h)) / (2 * h)
  (4 * central(h / 2) - central(h)) / 3
}
