# The bias formula in plain R, from a fit's own pieces and a given mu''.
plainFitBias <- function(fit, mu2, phi = 1) {
  eta <- fit$linear.predictors
  mu1 <- fit$family$mu.eta(eta)
  w <- fit$prior.weights * mu1^2 / fit$family$variance(fit$fitted.values)
  q <- qr(sqrt(w) * model.matrix(fit))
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
    # no exact mu'' for a power link: the numerical derivative
    power = list(glm(yg ~ x, family = Gamma(power(1 / 3)), start = c(1.3, 0.1)),
                 function(e) 6 * e)
  )
  for (nm in names(cases)) {
    fit <- cases[[nm]][[1]]
    expect_equal(glmBias(fit), plainFitBias(fit, cases[[nm]][[2]],
                                            phi = if (nm == "power") summary(fit)$dispersion else 1),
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
