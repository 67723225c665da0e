# The bias formula in plain R, from a fit's own pieces and a given mu''.
plainFitBias <- function(fit, mu2, phi = 1) {
  eta <- fit$linear.predictors
  mu1 <- fit$family$mu.eta(eta)
  w <- fit$prior.weights * mu1^2 / fit$family$variance(fit$fitted.values)
  q <- qr(sqrt(w) * model.matrix(fit), LAPACK = TRUE)
  h <- rowSums(qr.Q(q)^2)
  qr.coef(q, -(phi / 2) * h * mu2(eta) / (mu1 * sqrt(w)))
}

test_that("intercept-only fits have their closed forms", {
  set.seed(11)
  y <- rpois(40, 3)
  expect_equal(glmBias(glm(y ~ 1, family = poisson)),
               c("(Intercept)" = -1 / (2 * 40 * mean(y))), tolerance = 1e-8)
  yb <- rbinom(50, 1, 0.3)
  p <- mean(yb)
  expect_equal(glmBias(glm(yb ~ 1, family = binomial)),
               c("(Intercept)" = (2 * p - 1) / (2 * 50 * p * (1 - p))), tolerance = 1e-8)
})

test_that("identity links have no bias", {
  set.seed(12)
  x <- runif(30)
  fits <- list(glm(rnorm(30, 1 + x) ~ x),
               glm(rpois(30, 5 + 5 * x) ~ x, family = poisson(link = "identity")))
  for (fit in fits)
    expect_identical(abs(glmBias(fit)), c("(Intercept)" = 0, x = 0))
})

test_that("links agree with the formula computed in plain R", {
  set.seed(13)
  n <- 80
  x <- rnorm(n)
  z <- runif(n)
  yb <- rbinom(n, 1, pnorm(0.2 + 0.7 * x))
  yp <- rpois(n, exp(0.5 + 0.4 * x))
  yg <- rgamma(n, shape = 4, rate = 4 / exp(1 + 0.3 * x))
  cases <- list(
    probit = list(glm(yb ~ x + z, family = binomial("probit")),
                  function(e) -e * dnorm(e)),
    cloglog = list(glm(yb ~ x + z, family = binomial("cloglog")),
                   function(e) exp(e) * exp(-exp(e)) * (1 - exp(e))),
    cauchit = list(glm(yb ~ x, family = binomial("cauchit")),
                   function(e) -2 * e / (pi * (1 + e^2)^2)),
    sqrt = list(glm(yp ~ x, family = poisson("sqrt"), start = c(1.5, 0.3)),
                function(e) rep(2, length(e))),
    power = list(glm(yg ~ x, family = Gamma(power(1 / 3)), start = c(1.3, 0.1)),
                 function(e) 6 * e),
    # the default links of Gamma and inverse.gaussian
    inverse = list(glm(yg ~ x, family = Gamma, start = c(0.4, -0.1)),
                   function(e) 2 / e^3),
    "1/mu^2" = list(glm(yg ~ x, family = inverse.gaussian, start = c(0.15, -0.05)),
                    function(e) 0.75 * e^-2.5)
  )
  for (nm in names(cases)) {
    fit <- cases[[nm]][[1]]
    expect_equal(glmBias(fit), plainFitBias(fit, cases[[nm]][[2]],
                                            phi = summary(fit)$dispersion),
                 tolerance = 1e-7, info = nm)
  }
})

test_that("the dispersion is the Pearson estimate unless given", {
  set.seed(14)
  x <- runif(40)
  y <- rgamma(40, shape = 3, rate = 3 / exp(1 + x))
  fit <- glm(y ~ x, family = Gamma(link = "log"))
  phi <- summary(fit)$dispersion
  b1 <- glmBias(fit)
  expect_equal(b1, plainFitBias(fit, exp, phi), tolerance = 1e-8)
  # the bias is linear in phi; a given phi counts for Poisson too
  expect_equal(glmBias(fit, dispersion = 2 * phi), 2 * b1, tolerance = 1e-12)
  pfit <- glm(rpois(40, 3 + x) ~ x, family = poisson)
  expect_equal(glmBias(pfit, dispersion = 3), 3 * glmBias(pfit), tolerance = 1e-12)
})

test_that("binomial trials and prior weights are honoured; zero weights left out", {
  set.seed(15)
  x <- rep(c(-1, 0, 0.5, 1, 2), each = 1)
  n <- c(8, 12, 5, 9, 10)
  s <- c(1, 4, 2, 6, 9)
  grouped <- glm(cbind(s, n - s) ~ x, family = binomial)
  xb <- rep(x, n)
  yb <- unlist(Map(function(k, m) rep(1:0, c(k, m - k)), s, n))
  expect_equal(glmBias(grouped), glmBias(glm(yb ~ xb, family = binomial)),
               tolerance = 1e-7, ignore_attr = TRUE)

  y <- c(3, 0, 5, 2, 7, 4)
  xp <- c(0.1, 0.5, 0.9, 0.2, 1.4, 1)
  wt <- c(2, 1, 3, 1, 1, 0)
  weighted <- glm(y ~ xp, family = poisson, weights = wt)
  replicated <- glm(rep(y, wt) ~ rep(xp, wt), family = poisson)
  expect_equal(glmBias(weighted), glmBias(replicated), tolerance = 1e-7, ignore_attr = TRUE)
})

test_that("fits that have no meaningful bias are refused", {
  set.seed(16)
  x <- rnorm(20)
  y <- rpois(20, 2)
  aliased <- glm(y ~ x + I(2 * x), family = poisson)
  nonconv <- suppressWarnings(glm(y ~ x, family = poisson, control = list(maxit = 1)))
  gfit <- glm(exp(x + rnorm(20, sd = 0.3)) ~ x, family = Gamma("log"))
  expect_error(glmBias(aliased), "aliased \\(NA\\) coefficients: I\\(2 \\* x\\)")
  expect_error(glmBias(nonconv), "did not converge")
  expect_error(glmBias(lm(y ~ x)), "'X' must be a numeric matrix or a fitted \"glm\"")
  expect_error(glmBias(gfit, dispersion = -1), "'dispersion' must be NULL or one positive")
  expect_error(glmBias(gfit, dispersion = c(1, 2)), "'dispersion' must be NULL")
})

test_that("links are recognised by what they compute, not by their names", {
  set.seed(17)
  x <- runif(40)
  yg <- rgamma(40, shape = 20, rate = 20 / (0.03 + 0.03 * x))
  # eta = mu^2 near 0.001: the closed form, inside the link's domain
  sq <- glm(yg ~ x, family = Gamma(power(2)), start = c(0.0009, 0.0027))
  expect_equal(glmBias(sq), plainFitBias(sq, function(e) -0.25 * e^-1.5, summary(sq)$dispersion),
               tolerance = 1e-8)

  yb <- rbinom(40, 1, pnorm(-0.3 + x))
  lk <- make.link("probit")
  lk$name <- "logit"
  relabelled <- glm(yb ~ x, family = binomial(lk))
  expect_equal(glmBias(relabelled), glmBias(glm(yb ~ x, family = binomial("probit"))),
               tolerance = 1e-10)

  # a link with no closed form here: mu = exp(eta) - 1, so mu'' = exp(eta)
  shifted <- structure(list(linkfun = function(mu) log1p(mu), linkinv = function(eta) expm1(eta),
                            mu.eta = function(eta) exp(eta), valideta = function(eta) TRUE,
                            name = "log1p"), class = "link-glm")
  yp <- rpois(40, 2 + 3 * x)
  custom <- glm(yp ~ x, family = poisson(shifted), start = c(1, 0.5))
  expect_equal(glmBias(custom), plainFitBias(custom, exp), tolerance = 1e-8)
})

test_that("negative binomial fits take dispersion 1, as their summary does", {
  # a fit of the kind MASS::glm.nb() returns: a glm of class "negbin" with
  # the negative binomial family of known theta
  theta <- 3
  nb <- poisson()
  nb$family <- sprintf("Negative Binomial(%g)", theta)
  nb$variance <- function(mu) mu + mu^2 / theta
  nb$dev.resids <- function(y, mu, wt)
    2 * wt * (y * log(pmax(1, y) / mu) - (y + theta) * log((y + theta) / (mu + theta)))
  nb$aic <- function(y, n, mu, wt, dev) NA_real_
  set.seed(18)
  x <- runif(80)
  y <- rnbinom(80, mu = exp(1 + x), size = theta)
  fit <- glm(y ~ x, family = nb)
  class(fit) <- c("negbin", class(fit))
  pearson <- sum(residuals(fit, "pearson")^2) / fit$df.residual
  expect_gt(abs(pearson - 1), 0.01)
  expect_equal(glmBias(fit), plainFitBias(fit, exp, phi = 1), tolerance = 1e-8)
})

test_that("the bias is computed from what the fit stores, never from the data again", {
  set.seed(19)
  dd <- data.frame(x = runif(30))
  dd$y <- rpois(30, exp(1 + dd$x))
  kept <- glm(y ~ x, family = poisson, data = dd)
  withX <- glm(y ~ x, family = poisson, data = dd, model = FALSE, x = TRUE)
  bare <- glm(y ~ x, family = poisson, data = dd, model = FALSE)
  b <- glmBias(kept)
  dd$x <- dd$x * 10
  expect_identical(glmBias(kept), b)
  expect_equal(glmBias(withX), b, tolerance = 1e-12)
  expect_error(glmBias(bare), "refit with model = TRUE \\(the default\\) or x = TRUE")
})

test_that("rows of negligible working weight are left out", {
  set.seed(20)
  x <- runif(60)
  y <- rpois(60, exp(1 + x))
  tiny <- glm(y ~ x, family = poisson, weights = c(1e-100, rep(1, 59)))
  without <- glm(y[-1] ~ x[-1], family = poisson)
  expect_equal(glmBias(tiny), glmBias(without), tolerance = 1e-6, ignore_attr = TRUE)
})

test_that("a fit whose estimate may not exist gets a warning", {
  # quasi-separation: every case with x = 1 is a success; glm() stops at a
  # coefficient near 20 with a standard error near 5000
  x <- rep(0:1, each = 5)
  y <- c(0, 1, 0, 1, 0, 1, 1, 1, 1, 1)
  fit <- suppressWarnings(glm(y ~ x, family = binomial))
  expect_true(fit$converged)
  expect_warning(glmBias(fit), "maximum-likelihood estimate may not exist.*biasReducedFit")
})

test_that("a fit glm() accepted is not refused as rank deficient", {
  t <- 1.7e9 + 0:29
  y <- c(2, 3, 6, 7, 8, 9, 10, 12, 15, 12, 14, 16, 18, 17, 20, 22, 24, 21, 25, 27,
         28, 30, 29, 33, 35, 34, 37, 38, 40, 41)
  fit <- glm(y ~ t, family = poisson)
  expect_false(anyNA(coef(fit)))
  expect_equal(glmBias(fit), plainFitBias(fit, exp), tolerance = 1e-4)
  # an arbitrarily tight convergence tolerance makes the model too ill-conditioned
  strict <- fit
  strict$control$epsilon <- 1e-2
  expect_error(glmBias(strict), "model matrix of 'X' is too ill-conditioned")
  expect_error(glmBias(fit, d = 2), "unused argument: d = 2")
})
