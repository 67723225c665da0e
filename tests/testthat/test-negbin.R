# Negative binomial fits against independent computations: optim() on the
# log-likelihood, MASS::glm.nb(), and the adjusted score of (beta, 1/theta)
# enumerated over the counts with numerical derivatives of dnbinom()
# (enumAdjustedScore() of helper-categorical.R, the counts as categories).

nbData <- function(n = 30, seed = 4, size = 2) {
  set.seed(seed)
  d <- data.frame(x = round(rnorm(n), 2), f = factor(sample(c("a", "b"), n, TRUE)),
                  t = sample(1:3, n, TRUE))
  d$y <- rnbinom(n, size = size, mu = d$t * exp(0.8 + 0.5 * d$x - 0.4 * (d$f == "b")))
  d$w <- sample(0:2, n, TRUE, prob = c(0.2, 0.4, 0.4))
  d
}

nbLinks <- list(log = exp, sqrt = function(e) e^2, identity = function(e) e)

# log-probabilities of the counts 0..top of every row at (beta, phi)
nbLogpi <- function(X, off, top, link = "log") function(par) {
  p <- ncol(X)
  mu <- nbLinks[[link]](drop(X %*% par[seq_len(p)]) + off)
  outer(mu, 0:top, function(m, k) dnbinom(k, size = 1 / par[p + 1], mu = m, log = TRUE))
}

nbCounts <- function(y, w, top) w * outer(y, 0:top, "==")

nbLoglik <- function(par, X, y, off, w, link = "log") {
  p <- ncol(X)
  mu <- nbLinks[[link]](drop(X %*% par[seq_len(p)]) + off)
  if (any(mu <= 0)) return(-Inf)
  sum(w * dnbinom(y, size = exp(par[p + 1]), mu = mu, log = TRUE))
}

test_that("maximum likelihood maximises the log-likelihood, as optim() finds it", {
  d <- nbData(60)
  X <- model.matrix(~ x + f, d)
  for (link in c("log", "sqrt", "identity")) {
    fit <- biasReducedNegbin(y ~ x + f, data = d, weights = w, offset = if (link == "log") log(t),
                             link = link, type = "ML")
    off <- if (link == "log") log(d$t) else 0
    par <- c(coef(fit), log(fit$theta))
    opt <- optim(par + 0.05, function(p) -nbLoglik(p, X, d$y, off, d$w, link), method = "BFGS",
                 control = list(reltol = 1e-14, maxit = 2000))
    expect_true(fit$converged, info = link)
    expect_equal(unname(par), unname(opt$par), tolerance = 1e-4, info = link)
    expect_equal(as.numeric(logLik(fit)), nbLoglik(par, X, d$y, off, d$w, link), tolerance = 1e-10)
    expect_lte(-opt$value, as.numeric(logLik(fit)) + 1e-8)
    expect_identical(fit$family$link, link)
  }
  # no coefficients: theta alone, at the offset's means
  e <- biasReducedNegbin(y ~ 0 + offset(log(t) + 1), data = d, weights = w, type = "ML")
  o <- optimize(function(th) sum(d$w * dnbinom(d$y, size = th, mu = d$t * exp(1), log = TRUE)),
                c(0.01, 100), maximum = TRUE, tol = 1e-10)
  expect_equal(e$theta, o$maximum, tolerance = 1e-6)
  expect_equal(unname(fitted(e)), d$t * exp(1))
})

test_that("maximum likelihood equals MASS::glm.nb", {
  skip_if_not_installed("MASS")
  d <- nbData(80, seed = 8)
  fit <- biasReducedNegbin(y ~ x + f + offset(log(t)), data = d, weights = w, type = "ML")
  g <- MASS::glm.nb(y ~ x + f + offset(log(t)), data = d, weights = w)
  expect_equal(coef(fit), coef(g), tolerance = 1e-6)
  expect_equal(fit$theta, g$theta, tolerance = 1e-6)
  expect_equal(logLik(fit), logLik(g), tolerance = 1e-8, ignore_attr = TRUE)
  expect_equal(attr(logLik(fit), "df"), attr(logLik(g), "df"))
  expect_equal(AIC(fit), AIC(g), tolerance = 1e-8)
  expect_equal(deviance(fit), deviance(g), tolerance = 1e-6)
  expect_equal(fit$null.deviance, g$null.deviance, tolerance = 1e-6)
  expect_equal(residuals(fit, "pearson"), residuals(g, "pearson"), tolerance = 1e-5)
  expect_equal(vcov(fit), vcov(g), tolerance = 1e-4)
  # glm.nb() needs a start for this link here, and warns of its steps
  sq <- suppressWarnings(MASS::glm.nb(y ~ x + f, data = d, link = sqrt, start = c(2, 0, 0)))
  expect_equal(coef(biasReducedNegbin(y ~ x + f, data = d, link = sqrt, type = "ML")), coef(sq),
               tolerance = 1e-6)
})

test_that("the mean and median estimates solve the adjusted score of (beta, 1/theta), enumerated", {
  d <- nbData()
  X <- model.matrix(~ x + f, d)
  cases <- expand.grid(type = c("mean", "median"), link = c("log", "sqrt"),
                       stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    type <- cases$type[i]
    link <- cases$link[i]
    off <- if (link == "log") log(d$t) else 0
    fit <- biasReducedNegbin(y ~ x + f, data = d, weights = w, offset = if (link == "log") log(t),
                             link = link, type = type)
    info <- paste(type, link)
    expect_true(fit$converged, info = info)
    top <- max(qnbinom(1 - 1e-15, size = fit$theta, mu = fitted(fit)))
    lp <- nbLogpi(X, off, top, link)
    par <- c(unname(coef(fit)), 1 / fit$theta)
    Y <- nbCounts(d$y, d$w, top)
    expect_lt(max(abs(enumAdjustedScore(par, lp, Y, type))), 1e-5)
    # and not at a nearby point, nor at maximum likelihood's
    expect_gt(max(abs(enumAdjustedScore(par + c(0, 0, 0, 0.02), lp, Y, type))), 1e-2)
    ml <- update(fit, type = "ML")
    expect_gt(max(abs(enumAdjustedScore(c(unname(coef(ml)), 1 / ml$theta), lp, Y, type))), 1e-2)
  }
})

test_that("weights replicate rows, offsets enter as in glm(), aliased columns are NA", {
  d <- nbData(40, seed = 2)
  long <- d[rep(seq_len(nrow(d)), d$w), ]
  d$x2 <- 3 * d$x
  for (type in c("ML", "mean", "median")) {
    fw <- biasReducedNegbin(y ~ x + f, data = d, weights = w, offset = log(t), type = type)
    fl <- biasReducedNegbin(y ~ x + f + offset(log(t)), data = long, type = type)
    expect_equal(coef(fw), coef(fl), tolerance = 1e-8, info = type)
    expect_equal(fw$theta, fl$theta, tolerance = 1e-8, info = type)
    expect_equal(logLik(fw), logLik(fl), tolerance = 1e-10, ignore_attr = TRUE)
    expect_equal(vcov(fw), vcov(fl), tolerance = 1e-7)
    expect_equal(length(fitted(fw)), nrow(d))
    fa <- biasReducedNegbin(y ~ x + x2 + f, data = d, weights = w, offset = log(t), type = type)
    expect_true(is.na(coef(fa)[["x2"]]))
    expect_equal(coef(fa)[-3], coef(fw), tolerance = 1e-10)
    expect_equal(fa$theta, fw$theta, tolerance = 1e-10)
    expect_equal(attr(logLik(fa), "df"), 4L)
  }
  # the offset is used: a known log-rate moves the intercept by exactly its constant
  a <- biasReducedNegbin(y ~ x, data = d, offset = rep(log(5), nrow(d)))
  b <- biasReducedNegbin(y ~ x, data = d)
  expect_equal(coef(a), coef(b) - c(log(5), 0), tolerance = 1e-8)
  expect_equal(a$theta, b$theta, tolerance = 1e-8)
})

test_that("without overdispersion theta is infinite and the fit is the Poisson one", {
  set.seed(6)
  d <- data.frame(x = rnorm(50))
  d$y <- rbinom(50, 6, plogis(0.3 * d$x))  # underdispersed counts
  for (type in c("ML", "mean", "median")) {
    expect_warning(fit <- biasReducedNegbin(y ~ x, data = d, type = type), "infinite",
                   info = type)
    expect_identical(fit$theta, Inf)
    expect_true(fit$boundary)
    expect_true(is.na(fit$SE.theta))
    p <- glm(y ~ x, family = poisson, data = d, method = "biasReducedFit", type = type)
    expect_equal(coef(fit), coef(p), tolerance = 1e-8, info = type)
    expect_equal(vcov(fit), vcov(p), tolerance = 1e-7)
    expect_equal(as.numeric(logLik(fit)), as.numeric(logLik(p)), tolerance = 1e-10)
    expect_equal(attr(logLik(fit), "df"), 3L)
  }
  # the same from a start away from 0
  expect_warning(fit <- biasReducedNegbin(y ~ x, data = d, init.theta = 5), "infinite")
  expect_identical(fit$theta, Inf)
})

test_that("the expectations of the dispersion's score are sums far into both tails", {
  # the score of phi = 1 / theta and its derivative through digamma and
  # trigamma (Poisson limit at phi = 0), summed over the counts in plain R
  plain <- function(mu, phi) {
    top <- if (phi == 0) qpois(1e-17, mu, lower.tail = FALSE) + 50
           else qnbinom(1e-17, size = 1 / phi, mu = mu, lower.tail = FALSE) + 50
    y <- 0:top
    if (phi == 0) {
      p <- dpois(y, mu)
      s <- ((y - mu)^2 - y) / 2
      l2 <- -y * (y - 1) * (2 * y - 1) / 6 + mu^3 / 3
    } else {
      th <- 1 / phi
      p <- dnbinom(y, size = th, mu = mu)
      st <- digamma(y + th) - digamma(th) + log(th) + 1 - log(mu + th) - (y + th) / (mu + th)
      stt <- trigamma(y + th) - trigamma(th) + 1 / th - 1 / (mu + th) - (mu - y) / (mu + th)^2
      s <- -th^2 * st
      l2 <- 2 * th^3 * st + th^4 * stt
    }
    c(sum(p * s^2), sum(p * s^3), sum(p * l2 * s))
  }
  mom <- get("brNegbinMoments", asNamespace("Brolvane"))
  for (phi in c(0, 0.3, 4)) {
    mu <- c(0.02, 2, 150, 3000)
    m <- c(1, 2, 0.5, 3)
    want <- colSums(m * t(vapply(mu, plain, numeric(3), phi = phi)))
    expect_equal(unlist(mom(mu, m, phi), use.names = FALSE), want, tolerance = 1e-9,
                 info = paste("phi", phi))
  }
  expect_error(mom(100, 1, 1e5), "too small")
  # a tiny phi is the Poisson limit, without cancellation
  expect_equal(unlist(mom(c(2, 150), c(1, 1), 1e-12)), unlist(mom(c(2, 150), c(1, 1), 0)),
               tolerance = 1e-8)
})

test_that("the methods of a glm fit work, with dispersion 1 and theta counted", {
  d <- nbData(50, seed = 3)
  fit <- biasReducedNegbin(y ~ x + f, data = d, type = "median")
  X <- model.matrix(fit)
  mu <- fitted(fit)
  Fb <- crossprod(X, mu / (1 + mu / fit$theta) * X)
  expect_equal(vcov(fit), solve(Fb), tolerance = 1e-6, ignore_attr = TRUE)
  s <- summary(fit)
  expect_equal(s$dispersion, 1)
  expect_equal(s$coefficients[, 2], sqrt(diag(vcov(fit))))
  # the expected information of theta, enumerated
  top <- max(qnbinom(1 - 1e-15, size = fit$theta, mu = mu))
  k <- 0:top
  hh <- 1e-5
  inf <- sum(vapply(mu, function(m) {
    pk <- dnbinom(k, size = fit$theta, mu = m)
    s <- (dnbinom(k, size = fit$theta + hh, mu = m, log = TRUE) -
          dnbinom(k, size = fit$theta - hh, mu = m, log = TRUE)) / (2 * hh)
    sum(pk * s^2)
  }, 0))
  expect_equal(fit$SE.theta, 1 / sqrt(inf), tolerance = 1e-6)
  nd <- data.frame(x = c(0, 1), f = c("a", "b"))
  eta <- drop(cbind(1, nd$x, nd$f == "b") %*% coef(fit))
  expect_equal(unname(predict(fit, nd)), eta, tolerance = 1e-12)
  expect_equal(unname(predict(fit, nd, type = "response")), exp(eta), tolerance = 1e-12)
  se <- predict(fit, nd, se.fit = TRUE)$se.fit
  Xn <- cbind(1, nd$x, nd$f == "b")
  expect_equal(unname(se), sqrt(rowSums(Xn %*% vcov(fit) * Xn)), tolerance = 1e-8)
  expect_equal(unname(predict(fit, type = "response")), unname(mu))
  expect_equal(nobs(fit), 50L)
  expect_equal(attr(logLik(fit), "df"), 4L)
  expect_equal(AIC(fit), -2 * as.numeric(logLik(fit)) + 8)
  expect_equal(as.numeric(logLik(fit)), sum(dnbinom(d$y, size = fit$theta, mu = mu, log = TRUE)))
  expect_output(print(fit), "Theta")
  expect_output(print(s), "Type of estimator: median")
  expect_equal(coef(update(fit, . ~ . - f)), coef(biasReducedNegbin(y ~ x, data = d,
                                                                    type = "median")))
})

test_that("arguments are checked at the boundary, naming them", {
  d <- nbData()
  expect_error(biasReducedNegbin(y ~ x, data = transform(d, y = y - 1)), "non-negative")
  expect_error(biasReducedNegbin(y ~ x, data = transform(d, y = y + 0.5)), "whole counts")
  expect_error(biasReducedNegbin(y ~ x, data = transform(d, y = 0)), "0 in every row")
  expect_error(biasReducedNegbin(y ~ x, data = d, link = "logit"), "'link'")
  expect_error(biasReducedNegbin(y ~ x, data = d, link = inverse), "'link'")
  expect_error(biasReducedNegbin(y ~ x, data = d, type = "jeffreys"), "'type'")
  expect_error(biasReducedNegbin(y ~ x, data = d, type = "bogus"), "'type'")
  expect_error(biasReducedNegbin(y ~ x, data = d, weights = -w), "'weights'")
  expect_error(biasReducedNegbin(y ~ x, data = d, init.theta = 0), "'init.theta'")
  expect_error(biasReducedNegbin(y ~ x, data = d, start = 1), "'start'")
  expect_error(biasReducedNegbin(y ~ x, data = d, epsilon = 0), "'epsilon'")
  expect_error(biasReducedNegbin(y ~ x, data = d, maxit = 0), "'maxit'")
  expect_error(biasReducedNegbin(y ~ x, data = d, method = "ML"), "'method'")
  expect_error(biasReducedNegbin("y ~ x", data = d), "'formula'")
})
