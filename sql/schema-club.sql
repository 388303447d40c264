-- The operator's club database (as far as this service reads and the stand-in writes it).
CREATE DATABASE IF NOT EXISTS procurat_club CHARACTER SET utf8mb4;

-- Clubs of the platform; union 0 marks a plain club (not part of a union).
CREATE TABLE IF NOT EXISTS procurat_club.club_friends (
  id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  name VARCHAR(255) NOT NULL DEFAULT '',
  manage_game_user_id BIGINT NOT NULL DEFAULT 0,
  `union` INT NOT NULL DEFAULT 0,
  KEY idx_manager (manage_game_user_id, `union`)
) ENGINE=InnoDB AUTO_INCREMENT=100001 DEFAULT CHARSET=utf8mb4;

-- Club memberships.
CREATE TABLE IF NOT EXISTS procurat_club.club_member_friends (
  id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  club_friends_id BIGINT NOT NULL DEFAULT 0,
  game_user_id BIGINT NOT NULL DEFAULT 0,
  `union` INT NOT NULL DEFAULT 0,
  UNIQUE KEY uk_club_member (club_friends_id, game_user_id),
  KEY idx_member (game_user_id, `union`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
