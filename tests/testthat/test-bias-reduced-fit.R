# Bias-reduced fits against computations in plain R that share nothing with
# the package: glm.fit, optim on penalised likelihoods, and the adjusted
# scores written out with numerical derivatives of the family's functions.

set.seed(20261222)
n <- 60
dat <- data.frame(x1 = rnorm(n), x2 = runif(n), g = gl(3, 20))
dat$yb <- rbinom(n, 1, plogis(-0.3 + dat$x1 - dat$x2))
dat$m <- sample(3:9, n, replace = TRUE)
dat$s <- rbinom(n, dat$m, pnorm(0.2 + 0.5 * dat$x1))
dat$yp <- rpois(n, exp(0.5 + 0.4 * dat$x1 + 0.3 * dat$x2))
dat$t <- runif(n, 1, 3)
dat$yg <- rgamma(n, shape = 5, rate = 5 / exp(1 + 0.3 * dat$x1))
dat$yn <- 2 + dat$x1 - dat$x2 + rnorm(n)
dat$yi <- 1 / sqrt(1 + 0.3 * dat$x2) + rnorm(n, sd = 0.02)

models <- list(
  logit = list(yb ~ x1 + x2, binomial()),
  probit = list(cbind(s, m - s) ~ x1 + g, binomial("probit")),
  cloglog = list(yb ~ x1, binomial("cloglog")),
  poisson = list(yp ~ x1 + x2 + offset(log(t)), poisson()),
  sqrtPoisson = list(yp ~ x1, poisson("sqrt")),
  gammaLog = list(yg ~ x1 + x2, Gamma("log")),
  gammaInverse = list(yg ~ x1, Gamma()),
  gaussian = list(yn ~ x1 + x2, gaussian()),
  inverseGaussian = list(yi ~ x2, inverse.gaussian())
)

test_that("type ML is maximum likelihood, as glm.fit gives it", {
  for (nm in names(models)) {
    md <- models[[nm]]
    # glm() stops on a relative change of the deviance: tighten it to compare
    ml <- glm(md[[1]], family = md[[2]], data = dat, control = glm.control(epsilon = 1e-14, maxit = 100))
    br <- brFit(md[[1]], md[[2]], dat, type = "ML")
    expect_equal(coef(br), coef(ml), tolerance = 1e-7, info = nm)
    expect_equal(fitted(br), fitted(ml), tolerance = 1e-7, info = nm)
    expect_equal(deviance(br), deviance(ml), tolerance = 1e-8, info = nm)
    expect_equal(AIC(br), AIC(ml), tolerance = 1e-8, info = nm)
    expect_equal(residuals(br, "pearson"), residuals(ml, "pearson"), tolerance = 1e-6, info = nm)
  }
})

test_that("the adjusted score is zero at each type's solution", {
  for (nm in names(models)) {
    md <- models[[nm]]
    for (type in c("mean", "median", "jeffreys")) {
      fit <- brFit(md[[1]], md[[2]], dat, type = type)
      expect_true(fit$converged, info = paste(nm, type))
      score <- adjustedScore(fit, type)
      scale <- sqrt(diag(solve(vcov(fit))))
      expect_lt(max(abs(score) / scale), 1e-6, label = paste(nm, type))
    }
  }
})

test_that("mean and Jeffreys estimates maximise their penalised likelihoods", {
  X <- cbind(1, dat$x1, dat$x2)
  penalised <- function(beta, link, a) {
    eta <- drop(X %*% beta)
    pr <- link$linkinv(eta)
    w <- link$mu.eta(eta)^2 / (pr * (1 - pr))
    sum(dbinom(dat$yb, 1, pr, log = TRUE)) + a * determinant(crossprod(X * sqrt(w)))$modulus
  }
  cases <- list(list(link = "logit", type = "mean", a = 1 / 2),
                list(link = "probit", type = "jeffreys", a = 1 / 2),
                # an integer power is a number too
                list(link = "cloglog", type = "jeffreys", a = 1L))
  for (cs in cases) {
    link <- make.link(cs$link)
    fit <- brFit(yb ~ x1 + x2, binomial(cs$link), dat, type = cs$type, a = cs$a)
    opt <- optim(c(0, 0, 0), function(b) -penalised(b, link, cs$a), method = "BFGS",
                 control = list(reltol = 1e-14, maxit = 500))
    expect_equal(unname(coef(fit)), opt$par, tolerance = 1e-5, info = cs$link)
  }
})

test_that("gaussian dispersion has its closed forms; Jeffreys maximises its penalty", {
  fitLm <- lm(yn ~ x1 + x2, data = dat)
  rss <- sum(residuals(fitLm)^2)
  p <- 3
  want <- c(ML = rss / n, mean = rss / (n - p), median = rss / (n - p - 2 / 3),
            mixed = rss / (n - p - 2 / 3), jeffreys = rss / (n + p + 2))
  for (type in names(want)) {
    fit <- brFit(yn ~ x1 + x2, gaussian(), dat, type = type)
    expect_equal(fit$dispersion, unname(want[type]), tolerance = 1e-8, info = type)
    expect_equal(coef(fit), coef(fitLm), tolerance = 1e-10, info = type)
  }
  corr <- brFit(yn ~ x1 + x2, gaussian(), dat, type = "correction")
  expect_equal(corr$dispersion, rss / n * (1 + p / n), tolerance = 1e-10)
})

test_that("the Gamma ML dispersion maximises the likelihood", {
  fit <- brFit(yg ~ x1 + x2, Gamma("log"), dat, type = "ML")
  mu <- fitted(fit)
  ll <- function(phi) sum(dgamma(dat$yg, shape = 1 / phi, scale = mu * phi, log = TRUE))
  expect_equal(fit$dispersion, optimize(ll, c(1e-3, 2), maximum = TRUE, tol = 1e-12)$maximum,
               tolerance = 1e-6)
})

test_that("separation: mean, median and Jeffreys estimates are finite", {
  sep <- data.frame(x = 1:10, y = as.numeric(1:10 > 5))
  mean <- brFit(y ~ x, binomial(), sep)
  expect_equal(unname(coef(mean)), c(-5.3386, 0.9706), tolerance = 1e-4)
  expect_equal(coef(brFit(y ~ x, binomial(), sep, type = "jeffreys")), coef(mean), tolerance = 1e-8)
  median <- brFit(y ~ x, binomial(), sep, type = "median")
  expect_equal(unname(coef(median)), c(-9.86, 1.79), tolerance = 1e-2)
  # maximum likelihood goes to infinity, as glm() goes, and says so
  expect_warning(ml <- brFit(y ~ x, binomial(), sep, type = "ML"), "fitted probabilities numerically 0 or 1")
  expect_gt(coef(ml)[[2]], 20)
})

test_that("grouped binomial and its Bernoulli expansion give the same fit", {
  grouped <- dat[1:20, ]
  long <- grouped[rep(seq_len(20), grouped$m), ]
  long$yy <- unlist(Map(function(k, m) rep(1:0, c(k, m - k)), grouped$s, grouped$m))
  for (type in c("mean", "median", "jeffreys", "correction")) {
    a <- brFit(cbind(s, m - s) ~ x1, binomial(), grouped, type = type)
    b <- brFit(yy ~ x1, binomial(), long, type = type)
    # proportions with weights are the same data again
    c <- brFit(s / m ~ x1, binomial(), grouped, type = type, weights = m)
    expect_equal(coef(a), coef(b), tolerance = 1e-8, info = type)
    expect_equal(coef(c), coef(a), tolerance = 1e-10, info = type)
  }
})

test_that("zero weights leave rows out; offsets are honoured", {
  wt <- rep(1, n)
  wt[1:5] <- 0
  a <- brFit(yp ~ x1 + offset(log(t)), poisson(), dat, weights = wt)
  b <- brFit(yp ~ x1 + offset(log(t)), poisson(), dat[-(1:5), ])
  expect_equal(coef(a), coef(b), tolerance = 1e-10)
  expect_equal(df.residual(a), df.residual(b))
  expect_equal(unname(fitted(a)[1:5]), exp(log(dat$t[1:5]) + drop(cbind(1, dat$x1[1:5]) %*% coef(a))),
               tolerance = 1e-12)
})

test_that("aliased columns come back NA, and singular.ok = FALSE refuses them", {
  d2 <- transform(dat, x3 = 2 * x1 - x2)
  fit <- brFit(yb ~ x1 + x2 + x3, binomial(), d2)
  expect_identical(is.na(coef(fit)), c("(Intercept)" = FALSE, x1 = FALSE, x2 = FALSE, x3 = TRUE))
  expect_equal(coef(fit)[1:3], coef(brFit(yb ~ x1 + x2, binomial(), dat)), tolerance = 1e-10)
  expect_equal(fit$rank, 3L)
  expect_identical(dim(vcov(fit, complete = FALSE)), c(3L, 3L))
  expect_error(brFit(yb ~ x1 + x2 + x3, binomial(), d2, singular.ok = FALSE), "singular fit")
})

test_that("a warm start converges in fewer iterations to the same estimate", {
  cold <- brFit(yp ~ x1 + x2, poisson(), dat, type = "median")
  warm <- brFit(yp ~ x1 + x2, poisson(), dat, type = "median", start = coef(cold) + 1e-4)
  viaEta <- brFit(yp ~ x1 + x2, poisson(), dat, type = "median", etastart = cold$linear.predictors)
  expect_lt(warm$iter, cold$iter)
  expect_equal(coef(warm), coef(cold), tolerance = 1e-8)
  expect_equal(coef(viaEta), coef(cold), tolerance = 1e-8)
})

test_that("the methods of a glm work and use the estimated dispersion", {
  fit <- brFit(yg ~ x1 + x2, Gamma("log"), dat, type = "median")
  expect_s3_class(fit, c("biasReducedFit", "glm", "lm"), exact = TRUE)
  phi <- fit$dispersion
  s <- summary(fit)
  expect_equal(s$dispersion, phi)
  X <- model.matrix(fit)
  cov <- phi * solve(crossprod(X * sqrt(fit$weights)))
  expect_equal(vcov(fit), cov, tolerance = 1e-8, ignore_attr = TRUE)
  expect_equal(s$coefficients[, 2], sqrt(diag(cov)), tolerance = 1e-8)
  expect_equal(unname(confint.default(fit)[, 1]), unname(coef(fit) - qnorm(0.975) * sqrt(diag(cov))),
               tolerance = 1e-8)
  pr <- predict(fit, newdata = dat[1:4, ], se.fit = TRUE)
  Xn <- model.matrix(~ x1 + x2, dat[1:4, ])
  expect_equal(pr$fit, drop(Xn %*% coef(fit)), tolerance = 1e-10, ignore_attr = TRUE)
  expect_equal(pr$se.fit, sqrt(rowSums((Xn %*% cov) * Xn)), tolerance = 1e-8, ignore_attr = TRUE)
  expect_equal(residuals(fit, "response"), dat$yg - fitted(fit), ignore_attr = TRUE)
  # influence measures read the stored QR as LINPACK leaves it
  Xw <- X * sqrt(fit$weights)
  expect_equal(hatvalues(fit), rowSums((Xw %*% solve(crossprod(Xw))) * Xw), tolerance = 1e-8,
               ignore_attr = TRUE)
  expect_equal(qr.R(fit$qr), qr.R(qr(Xw)), tolerance = 1e-8, ignore_attr = TRUE)
  expect_equal(rstandard(fit), residuals(fit, "deviance") / sqrt(phi * (1 - hatvalues(fit))),
               tolerance = 1e-8)
  expect_output(print(fit), "Type of estimator: median")
  expect_output(print(s), "Type of estimator: median")

  # anova refits the smaller models with the same method and type
  av <- anova(fit, test = "F")
  small <- brFit(yg ~ x1, Gamma("log"), dat, type = "median")
  expect_equal(av$`Resid. Dev`[2], deviance(small), tolerance = 1e-10)
  up <- update(fit, type = "mean")
  expect_identical(up$type, "mean")
  expect_equal(coef(up), coef(brFit(yg ~ x1 + x2, Gamma("log"), dat)), tolerance = 1e-12)
  expect_identical(update(glm(yb ~ x1, binomial, dat), method = "biasReducedFit", type = "median")$type,
                   "median")
  expect_equal(coef(glm(yb ~ x1, binomial, dat, method = biasReducedFit)),
               coef(brFit(yb ~ x1, binomial(), dat)))
})

test_that("bad settings, families and non-convergence are reported", {
  cases <- list(
    list(quote(brFit(yb ~ x1, binomial(), dat, type = "firth")), "'type' must be one of"),
    list(quote(brFit(yb ~ x1, binomial(), dat, tpye = "mean")), "unknown setting of biasReducedFit: 'tpye'"),
    list(quote(brFit(yb ~ x1, binomial(), dat, a = -1)), "'a' must be one positive number"),
    list(quote(brFit(yb ~ x1, binomial(), dat, epsilon = 0)), "'epsilon' must be one positive"),
    list(quote(brFit(yb ~ x1, binomial(), dat, maxit = NA)), "'maxit' must be one finite number"),
    list(quote(brFit(yp ~ x1, quasipoisson(), dat)), "does not fit the quasipoisson family"),
    list(quote(brFit(yb ~ x1, binomial(), dat, start = 1)), "length of 'start' should equal 2"),
    # glm.fit() itself fails on these ("object 'fit' not found")
    list(quote(glm(yb ~ x1, binomial, dat, weights = rep(0, nrow(dat)),
                   method = "biasReducedFit")), "no row has a positive weight"),
    list(quote(glm(cbind(yb * 0, yb * 0) ~ x1, binomial, dat, method = "biasReducedFit")),
         "no row has a positive weight"),
    list(quote(biasReducedFit(cbind(1, dat$x1), dat$yp, rep(0, nrow(dat)), family = poisson())),
         "no row has a positive weight")
  )
  for (cs in cases)
    expect_error(eval(cs[[1]]), cs[[2]], info = deparse(cs[[1]]))
  expect_warning(expect_warning(fit <- brFit(yp ~ x1, poisson(), dat, maxit = 2), "algorithm did not converge"),
                 "null deviance did not converge")
  expect_false(fit$converged)
})

test_that("drop1 and add1 fit their candidates as the model was; Wald intervals on request", {
  fit <- brFit(yb ~ x1 + x2 + g, binomial(), dat, type = "median")
  smaller <- lapply(c("x1", "x2", "g"), function(t) update(fit, as.formula(paste(". ~ . -", t))))
  expect_identical(smaller[[1]]$type, "median")
  d1 <- drop1(fit, test = "LRT")
  expect_equal(d1$Deviance, c(deviance(fit), vapply(smaller, deviance, 0)), tolerance = 1e-10)
  expect_equal(d1$AIC, c(AIC(fit), vapply(smaller, AIC, 0)), tolerance = 1e-10)
  a1 <- add1(smaller[[3]], ~ . + g, test = "Rao")
  expect_equal(a1$Deviance, c(deviance(smaller[[3]]), deviance(fit)), tolerance = 1e-10)
  expect_true(all(is.finite(a1$`Rao score`[-1])))
  expect_equal(confint(fit, method = "wald"), confint.default(fit))
  expect_equal(confint(fit, "x1", level = 0.9, method = "wald"),
               confint.default(fit, "x1", level = 0.9))
})
